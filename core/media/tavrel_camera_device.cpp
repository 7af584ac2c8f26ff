#include "core/media/tavrel_camera_device.h"

#include "base/check.h"

namespace tavrel {
namespace {

Uuid fixedUuid(std::string_view text) {
  const auto id = Uuid::parse(text);
  TAVREL_CHECK(id.has_value(), "a fixed device identifier below does not parse");
  return *id;
}

}  // namespace

const Uuid& TavrelCameraDevice::deviceUUID() {
  static const Uuid id = fixedUuid("3B9F1C24-7A6E-4D58-9C13-2E5A8B04F761");
  return id;
}

const Uuid& TavrelCameraDevice::sourceStreamUUID() {
  static const Uuid id = fixedUuid("5D2A6E91-04C7-4B3F-8A15-9C7E3B08D542");
  return id;
}

const Uuid& TavrelCameraDevice::sinkStreamUUID() {
  static const Uuid id = fixedUuid("7E4C8B03-19D6-4A27-B5F8-0C3A6D91E284");
  return id;
}

}  // namespace tavrel
