#pragma once

#include <memory>
#include <vector>

#include "base/manual_scheduler.h"
#include "host/input/input_injection_service.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/sim/sim_event_poster.h"
#include "platform/input/sim/sim_input_settings.h"
#include "platform/input/sim/sim_keyboard_layout.h"
#include "platform/input/sim/sim_pasteboard.h"

namespace tavrel::testing {

// The injection service on virtual time with the simulated platform: display 1 is
// 1000 x 800 at the origin, display 2 is 800 x 600 to its right. The layout executor is a
// scheduler of its own, so a test decides when typed text gets its strokes.
struct InjectionRig {
  ManualScheduler scheduler;
  ManualScheduler layoutScheduler{"layout"};
  std::unique_ptr<SerialExecutor> injectQueue = scheduler.makeQueue("quolm.tavrel.input.inject");
  std::unique_ptr<SerialExecutor> pasteQueue = scheduler.makeQueue("quolm.tavrel.input.paste");
  std::shared_ptr<SimEventPoster> poster = std::make_shared<SimEventPoster>(scheduler);
  std::shared_ptr<SimInputSettings> settings = std::make_shared<SimInputSettings>();
  std::shared_ptr<SimKeyboardLayout> layout = std::make_shared<SimKeyboardLayout>();
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{
      SimDisplayRegistry::makeRecord(1, "Main", {0, 0, 1000, 800}),
      SimDisplayRegistry::makeRecord(2, "Right", {1000, 0, 800, 600})});
  int wakes = 0;
  std::shared_ptr<InputInjectionService> service = InputInjectionService::make(
      {*injectQueue, *pasteQueue, layoutScheduler, poster, settings, layout, pasteboard, displays, [this] { ++wakes; }});
  HostClientID client{Uuid::random()};

  ~InjectionRig() {
    service.reset();
    injectQueue.reset();
    pasteQueue.reset();
  }

  // Runs `work` on the injection queue and everything it leads to for `seconds`.
  template <class F>
  void run(F work, double seconds = 1.0) {
    service->dispatch(std::move(work));
    scheduler.advance(seconds);
  }

  // Lets the layout build typed strokes, then runs the queue for `seconds`.
  void settle(double seconds = 1.0) {
    layoutScheduler.runUntilIdle();
    scheduler.advance(seconds);
  }

  template <class E>
  std::vector<E> posted() const {
    std::vector<E> out;
    for (const auto& p : poster->posted()) {
      if (auto* e = std::get_if<E>(&p.event)) out.push_back(*e);
    }
    return out;
  }

  std::vector<MouseEvent> mice(MouseEventType type) const {
    std::vector<MouseEvent> out;
    for (auto& e : posted<MouseEvent>()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  void pointer(PointerPhase phase, double x, double y, DisplayID display = 1, std::uint32_t sequence = 0,
               std::vector<DisplayID> crossable = {}) {
    const double arrived = service->noteArrival(false, phase == PointerPhase::move);
    service->handOffPointer([=, this](InputInjectionService& s) {
      s.injectPointer(client, phase, display, crossable, sequence, nullptr, arrived, x, y);
    });
  }

  void relative(std::uint8_t buttons, double dx, double dy, std::uint8_t clickCount = 0, double pressure = 0,
                std::vector<DisplayID> crossable = {}) {
    const double arrived = service->noteArrival(true, false);
    service->handOffPointer([=, this](InputInjectionService& s) {
      s.injectRelativePointer(client, buttons, clickCount, 0, 1, crossable, arrived, dx, dy, pressure);
    });
  }
};

}  // namespace tavrel::testing
