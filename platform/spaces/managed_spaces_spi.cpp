#include "platform/spaces/managed_spaces_spi.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tavrel {

namespace {

using MainConnectionFn = std::int32_t (*)();
using ModeFn = std::int32_t (*)(std::int32_t);
using DisplayForSpaceFn = char* (*)(std::int32_t, std::uint64_t);  // malloc'd, owned by the caller
using CurrentSpaceFn = std::uint64_t (*)(std::int32_t, const char*);
using SpaceTypeFn = std::int32_t (*)(std::int32_t, std::uint64_t);
using MoveFn = std::int32_t (*)(std::int32_t, std::uint64_t, const char*, std::uint32_t);

template <class Fn>
Fn as(void* symbol) {
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

HostManagedSpacesSPI::HostManagedSpacesSPI(std::string imagePath) : imagePath_(std::move(imagePath)) {}

HostManagedSpacesSPI::~HostManagedSpacesSPI() {
  if (image_ != nullptr) dlclose(image_);
}

HostManagedSpacesSPI& HostManagedSpacesSPI::shared() {
  static HostManagedSpacesSPI instance;
  return instance;
}

void* HostManagedSpacesSPI::image() {
  std::call_once(opened_, [this] {
    image_ = dlopen(imagePath_.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (image_ != nullptr) mainConnection_ = dlsym(image_, "SLSMainConnectionID");
  });
  return image_;
}

void* HostManagedSpacesSPI::function(const char* name) {
  void* handle = image();
  return handle == nullptr ? nullptr : dlsym(handle, name);
}

std::int32_t HostManagedSpacesSPI::connection() {
  image();
  return mainConnection_ == nullptr ? 0 : as<MainConnectionFn>(mainConnection_)();
}

bool HostManagedSpacesSPI::imageLoaded() { return image() != nullptr; }

bool HostManagedSpacesSPI::canRead() {
  return connection() != 0 && function("SLSCopyManagedDisplaySpaces") != nullptr &&
         function("SLSGetSpaceManagementMode") != nullptr;
}

bool HostManagedSpacesSPI::canMove() { return function("SLSMoveManagedSpaceToDisplayIndex") != nullptr; }

int HostManagedSpacesSPI::spaceManagementMode() {
  void* fn = function("SLSGetSpaceManagementMode");
  const std::int32_t cid = connection();
  if (fn == nullptr || cid == 0) return -1;
  return as<ModeFn>(fn)(cid);
}

std::optional<std::string> HostManagedSpacesSPI::displayUUIDForSpace(std::uint64_t spaceID) {
  void* fn = function("SLSCopyManagedDisplayForSpace");
  const std::int32_t cid = connection();
  if (fn == nullptr || cid == 0) return std::nullopt;
  char* text = as<DisplayForSpaceFn>(fn)(cid, spaceID);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::free(text);
  return out;
}

std::uint64_t HostManagedSpacesSPI::currentSpaceOnDisplay(const std::string& displayUUID) {
  if (displayUUID.empty()) return 0;
  void* fn = function("SLSManagedDisplayGetCurrentSpace");
  const std::int32_t cid = connection();
  if (fn == nullptr || cid == 0) return 0;
  return as<CurrentSpaceFn>(fn)(cid, displayUUID.c_str());
}

int HostManagedSpacesSPI::typeOfSpace(std::uint64_t spaceID) {
  void* fn = function("SLSSpaceGetType");
  const std::int32_t cid = connection();
  if (fn == nullptr || cid == 0) return -1;
  return as<SpaceTypeFn>(fn)(cid, spaceID);
}

bool HostManagedSpacesSPI::moveSpace(std::uint64_t spaceID, const std::string& displayUUID, std::uint32_t index) {
  if (spaceID == 0 || displayUUID.empty()) return false;
  void* fn = function("SLSMoveManagedSpaceToDisplayIndex");
  const std::int32_t cid = connection();
  if (fn == nullptr || cid == 0) return false;
  return as<MoveFn>(fn)(cid, spaceID, displayUUID.c_str(), index) == 0;
}

}  // namespace tavrel
