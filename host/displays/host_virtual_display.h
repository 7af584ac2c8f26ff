#pragma once

// One owner's virtual display: made with a name, a
// serial and a shape, or taken back from the pool's spares; waited for until the display
// registry lists it as a screen; resized in place within the maximum it was made with;
// placed beside the other displays; destroyed (the pool may keep it as a spare); and followed
// through its termination by the system.
//
// On X a display shows its pixels one to one: the registry lists it at scale 1 with its
// pixel size as its frame, so a shape is matched by its pixels. X cannot show another
// display's picture on a monitor of the person's own, so the displays of Fill the Screen and
// the headless display stand beside the person's monitors (right of everything) instead of
// having them mirror it; nothing is imposed, and nothing is left stranded.
//
// Main actor only; create and resize suspend while they wait for the registry.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "host/displays/host_virtual_display_pool.h"

namespace tavrel {

class HostVirtualDisplay final : public std::enable_shared_from_this<HostVirtualDisplay> {
 public:
  using Role = VirtualDisplayPool::Role;
  enum class Failure { unavailable, notCreated, settingsRejected, neverAppeared, cannotResize };
  struct Appearance {
    std::uint32_t displayID = 0;
    Size points;
    double scale = 1;
    bool mirrored = false;
  };
  enum class SerialKind { fresh, kept };
  struct SerialChoice {
    SerialKind kind = SerialKind::fresh;
    std::uint32_t serial = 0;
  };
  using Result = std::expected<Appearance, Failure>;

  static std::shared_ptr<HostVirtualDisplay> make(std::shared_ptr<HostVirtualDisplayPool> pool, Role role);

  bool isAvailable() const { return pool_->backend().isAvailable(); }
  Task<Result> create(VirtualDisplayShape shape, DisplayPixelSize maxPixels, std::string name,
                      std::optional<std::string> slotKey, std::optional<SerialChoice> serial,
                      std::optional<Point> origin);
  Task<Result> resize(VirtualDisplayShape shape);
  void destroy(bool freeForNewDisplay);

  Role role() const { return role_; }
  // The display while the service has one.
  std::optional<std::uint32_t> displayID() const;
  std::optional<std::uint32_t> serial() const;
  DisplayPixelSize maxPixels() const { return maxPixels_; }
  const std::optional<VirtualDisplayShape>& shape() const { return shape_; }
  // The shape the display shows now, from the registry.
  std::optional<VirtualDisplayShape> currentShape() const;

  std::function<void(std::uint32_t, const VirtualDisplayShape&)> onResizeApplied;
  std::function<void()> onSystemTermination;

  static std::uint32_t serialForSlotKey(const std::optional<std::string>& slotKey);
  // "Tavrel" or "Tavrel " and the trimmed device name.
  static std::string displayName(const std::string& deviceName);
  static const char* failureName(Failure failure);
  // The owners' one text for a failure.
  static std::string failureText(Failure failure);
  static std::string shapeText(const VirtualDisplayShape& shape);

  // Largest side and area the system is asked for; beyond them create answers notCreated
  // before anything is made.
  static constexpr std::uint32_t kMaxSide = 16384;

 private:
  HostVirtualDisplay(std::shared_ptr<HostVirtualDisplayPool> pool, Role role) : pool_(std::move(pool)), role_(role) {}
  void handleTermination(std::uint64_t token);
  std::function<void()> terminationClosure(std::shared_ptr<std::uint64_t> token);
  Task<Result> takeBack(std::uint64_t token, VirtualDisplayShape shape, std::optional<Point> origin, double started);
  Task<bool> waitForScreen(std::uint32_t id, double seconds, std::optional<VirtualDisplayShape> matching);
  Appearance appearance(std::uint32_t id) const;
  std::pair<int, int> rightOfEverything(std::uint32_t leaving) const;
  bool shows(std::uint32_t id, const VirtualDisplayShape& shape) const;

  std::shared_ptr<HostVirtualDisplayPool> pool_;
  Role role_;
  std::optional<std::uint64_t> token_;
  DisplayPixelSize maxPixels_;
  std::optional<VirtualDisplayShape> shape_;
};

}  // namespace tavrel
