#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "core/models/tavrel_message_enums.h"
#include "host/ports/host_client_id.h"
#include "host/ports/input_services.h"

namespace tavrel {

class Executor;
class InputInjectionService;

// One client's (or desk's) input on its way to injection: places pointing input on the
// display the client watches, injects it on behalf of the client (a desk's on behalf of its
// owner), and remembers the pointer press a desk's input leaves down so that the press can be
// let go when the desk closes or its display changes under it.
//
// Threads: `handleInput` runs on the transport's thread and only counts, reads the display and
// enqueues. The press state lives on the injection queue, where each pointing message is
// injected; `releaseOpenPress` and `displayChanged` may be called from any thread and take
// effect there, in order with the input before them.
class ClientInputTarget final : public ClientInputTargetPort,
                                public std::enable_shared_from_this<ClientInputTarget> {
 public:
  struct Callbacks {
    // Any thread: the display this client watches.
    std::function<std::optional<DisplayInfo>()> getDisplayInfo;
    // Any thread: the displays the pointer may cross into.
    std::function<std::vector<DisplayInfo>()> getCrossableDisplays;
    // The injection queue: a click landed at this global point.
    std::function<void(Point)> onPointerClickGlobal;
    // Any thread, for log lines only: the cursor's global point and the modifier flags held.
    std::function<std::pair<Point, std::uint64_t>()> cursorState;
  };

  // `owner` makes a desk's target, whose input is injected on the owner's behalf.
  static std::shared_ptr<ClientInputTarget> make(HostClientID id, std::optional<HostClientID> owner,
                                                 std::shared_ptr<InputInjectionService> input, Callbacks callbacks);

  ClientInputTarget(const ClientInputTarget&) = delete;
  ClientInputTarget& operator=(const ClientInputTarget&) = delete;

  const HostClientID id;
  const HostClientID inputID;
  const std::string logPrefix;
  bool isDesk() const { return inputID != id; }

  void handleInput(const TavrelMessage& message) override;
  void releaseOpenPress() override;
  void stop() override;
  // The display the client watches moved or changed its shape: a press left open no longer
  // means what it did and is released.
  void displayChanged();
  // The injection queue: whether a desk's press is open.
  bool pressOpen() const;
  // The queue the press state lives on.
  Executor& executor() const;

 private:
  struct Token {};

 public:
  ClientInputTarget(Token, HostClientID id, std::optional<HostClientID> owner,
                    std::shared_ptr<InputInjectionService> input, Callbacks callbacks);

 private:
  void forwardPointer(PointerPhase phase, double x, double y, std::uint32_t sequence);
  std::vector<std::uint32_t> crossableIDs() const;
  std::optional<DisplayInfo> display() const {
    return callbacks_.getDisplayInfo ? callbacks_.getDisplayInfo() : std::nullopt;
  }
  // The injection queue.
  void notePress(bool open);
  void releaseOnQueue(const char* why);

  const std::shared_ptr<InputInjectionService> input_;
  const Callbacks callbacks_;
  bool pressOpen_ = false;  // the injection queue
};

}  // namespace tavrel
