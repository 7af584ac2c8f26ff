#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel {

// The window server's per-display Spaces calls, found at run time in a shared image so that
// nothing private is linked. Every call has a defined answer when the image, a function or the
// window-server connection is missing; callers ask canRead()/canMove() first. On Linux there
// is no such image by default, so every read falls back to its missing answer.
//
// The image is opened once, on first need, and never retried. Thread-safe.
class HostManagedSpacesSPI {
 public:
  static constexpr const char* kDefaultImagePath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

  explicit HostManagedSpacesSPI(std::string imagePath = kDefaultImagePath);
  ~HostManagedSpacesSPI();
  HostManagedSpacesSPI(const HostManagedSpacesSPI&) = delete;
  HostManagedSpacesSPI& operator=(const HostManagedSpacesSPI&) = delete;

  // The process-wide instance on the default image.
  static HostManagedSpacesSPI& shared();

  bool canRead();
  bool canMove();
  // -1 when missing; 1 means every display has its own Spaces.
  int spaceManagementMode();
  // The display holding a Space; none when missing.
  std::optional<std::string> displayUUIDForSpace(std::uint64_t spaceID);
  // 0 when missing or the UUID is empty (then nothing is called).
  std::uint64_t currentSpaceOnDisplay(const std::string& displayUUID);
  // -1 when missing.
  int typeOfSpace(std::uint64_t spaceID);
  // False for Space 0 or an empty UUID (nothing called), when missing, or when the call fails.
  bool moveSpace(std::uint64_t spaceID, const std::string& displayUUID, std::uint32_t index);
  // Whether the image opened (opens it when not yet tried).
  bool imageLoaded();

 private:
  void* image();
  void* function(const char* name);
  std::int32_t connection();

  const std::string imagePath_;
  std::once_flag opened_;
  void* image_ = nullptr;
  void* mainConnection_ = nullptr;
};

}  // namespace tavrel
