#include "core/protocol/stale_desk_input_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrel {
namespace {

using Gate = StaleDeskInputGate;
using Counts = StaleDeskInputGate::Counts;

constexpr bool kHeld = true;
constexpr bool kFlowing = false;
constexpr bool kPass = true;
constexpr bool kDrop = false;

TavrelMessage pointer(PointerPhase phase) { return msg::PointerEvent{phase, 10, 20, 7}; }
TavrelMessage scroll(ScrollGesturePhase phase, ScrollMomentumPhase momentum = ScrollMomentumPhase::none) {
  return msg::ScrollEvent{0, -3, 10, 20, phase, momentum, true, 99};
}
TavrelMessage wheel() { return scroll(ScrollGesturePhase::changed); }
TavrelMessage coast(ScrollMomentumPhase momentum) { return scroll(ScrollGesturePhase::changed, momentum); }
TavrelMessage relative(std::uint8_t buttons, double dx = 0, double dy = 0) {
  return msg::PointerRelative{dx, dy, buttons, 1, 0.5, 42};
}
TavrelMessage pinch(ScrollGesturePhase phase) { return msg::GestureEvent{GestureKind::magnify, 0.1, phase}; }

struct Step {
  TavrelMessage message;
  bool holding;
  bool passes;
};

// Runs the steps through the gate; a passed message must come back unchanged.
void run(Gate& gate, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto out = gate.admit(step.message, step.holding);
    EXPECT_EQ(out.has_value(), step.passes) << "step " << i << " " << step.message.typeName();
    if (out && step.passes) {
      EXPECT_EQ(*out, step.message) << "step " << i;
    }
  }
}

struct Script {
  const char* name;
  std::vector<Step> steps;
  Counts counts;
};

void runScripts(const std::vector<Script>& scripts) {
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    Gate gate;
    run(gate, script.steps);
    EXPECT_EQ(gate.counts(), script.counts);
  }
}

TEST(StaleDeskInputGate, PointerPressesStayWhole) {
  using P = PointerPhase;
  runScripts({
      {"press begun while held is dropped to its end",
       {{pointer(P::down), kHeld, kDrop},
        {pointer(P::drag), kHeld, kDrop},
        {pointer(P::drag), kHeld, kDrop},
        {pointer(P::drag), kFlowing, kDrop},
        {pointer(P::up), kFlowing, kDrop},
        {pointer(P::click), kFlowing, kPass}},
       {.drags = 1}},
      {"press begun while flowing goes through to its end",
       {{pointer(P::down), kFlowing, kPass}, {pointer(P::drag), kHeld, kPass}, {pointer(P::up), kHeld, kPass}},
       {}},
      {"single events while held are counted by kind",
       {{pointer(P::click), kHeld, kDrop},
        {pointer(P::rightClick), kHeld, kDrop},
        {pointer(P::move), kHeld, kDrop},
        {pointer(P::move), kHeld, kDrop},
        {pointer(P::move), kHeld, kDrop}},
       {.taps = 2, .moves = 3}},
      {"loose events outside any press",
       {{pointer(P::up), kFlowing, kPass},
        {pointer(P::drag), kFlowing, kPass},
        {pointer(P::up), kHeld, kDrop},
        {pointer(P::drag), kHeld, kDrop}},
       {}},
  });
}

TEST(StaleDeskInputGate, ScrollGesturesKeepTheirMomentum) {
  using S = ScrollGesturePhase;
  using M = ScrollMomentumPhase;
  runScripts({
      {"held gesture and its coast are dropped even after holding stops",
       {{scroll(S::began), kHeld, kDrop},
        {scroll(S::changed), kHeld, kDrop},
        {scroll(S::ended), kHeld, kDrop},
        {coast(M::began), kFlowing, kDrop},
        {coast(M::changed), kFlowing, kDrop},
        {coast(M::ended), kFlowing, kDrop},
        {scroll(S::began), kFlowing, kPass}},
       {.scrolls = 1}},
      {"flowing gesture and its coast go through while held",
       {{scroll(S::began), kFlowing, kPass},
        {scroll(S::changed), kHeld, kPass},
        {scroll(S::ended), kHeld, kPass},
        {coast(M::began), kHeld, kPass},
        {coast(M::ended), kHeld, kPass},
        {coast(M::changed), kHeld, kDrop}},
       {}},
      {"a cancelled gesture has no coast",
       {{scroll(S::began), kHeld, kDrop}, {scroll(S::cancelled), kHeld, kDrop}, {coast(M::changed), kFlowing, kPass}},
       {.scrolls = 1}},
      {"a new gesture ends a coast still running",
       {{scroll(S::began), kHeld, kDrop},
        {scroll(S::ended), kHeld, kDrop},
        {scroll(S::began), kFlowing, kPass},
        {scroll(S::ended), kFlowing, kPass},
        {coast(M::changed), kHeld, kPass}},
       {.scrolls = 1}},
      {"a run of plain wheel steps counts once",
       {{wheel(), kHeld, kDrop},
        {wheel(), kHeld, kDrop},
        {wheel(), kHeld, kDrop},
        {wheel(), kHeld, kDrop},
        {wheel(), kHeld, kDrop},
        {wheel(), kFlowing, kPass},
        {wheel(), kHeld, kDrop},
        {pointer(PointerPhase::move), kHeld, kDrop},
        {wheel(), kHeld, kDrop}},
       {.scrolls = 3, .moves = 1}},
  });
}

TEST(StaleDeskInputGate, PinchesStayWhole) {
  using S = ScrollGesturePhase;
  runScripts({
      {"held pinch is dropped to its end",
       {{pinch(S::began), kHeld, kDrop},
        {pinch(S::changed), kFlowing, kDrop},
        {pinch(S::ended), kFlowing, kDrop},
        {pinch(S::changed), kFlowing, kPass}},
       {.pinches = 1}},
      {"flowing pinch goes through",
       {{pinch(S::began), kFlowing, kPass}, {pinch(S::changed), kHeld, kPass}, {pinch(S::cancelled), kHeld, kPass},
        {pinch(S::changed), kHeld, kDrop}, {pinch(S::ended), kHeld, kDrop}},
       {}},
  });
}

TEST(StaleDeskInputGate, RelativePointerReleasesOnlyTheMacsOwnButtons) {
  Gate gate;
  run(gate, {{relative(1), kFlowing, kPass}});
  // Holding starts while the Mac holds button 1; the release reaches the Mac without motion.
  const auto out = gate.admit(relative(0, 5, 5), kHeld);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, TavrelMessage(msg::PointerRelative{0, 0, 0, 1, 0.5, 42}));
  EXPECT_EQ(gate.counts(), Counts{});

  // The Mac holds button 1 and the user adds button 2 while held: only button 1's release
  // goes out, and button 2's whole press stays away.
  Gate mixed;
  run(mixed, {{relative(1), kFlowing, kPass}, {relative(3), kHeld, kDrop}});
  EXPECT_EQ(mixed.admit(relative(2, 4, 0), kHeld), TavrelMessage(msg::PointerRelative{0, 0, 0, 1, 0.5, 42}));
  run(mixed, {{relative(2, 1, 0), kFlowing, kDrop}, {relative(0), kFlowing, kDrop}, {relative(0, 3, 0), kFlowing, kPass}});
  EXPECT_EQ(mixed.counts(), (Counts{.taps = 1}));
}

TEST(StaleDeskInputGate, RelativePointerPressBegunWhileHeldStaysAway) {
  const double nan = std::nan("");
  runScripts({
      {"held press, then released after holding stops",
       {{relative(1), kHeld, kDrop},
        {relative(1, 3, 0), kFlowing, kDrop},  // not counted again
        {relative(0), kFlowing, kDrop},         // the held button's release
        {relative(0, 3, 0), kFlowing, kPass}},
       {.taps = 1}},
      {"held motion counts as moves",
       {{relative(0, 2, 0), kHeld, kDrop},
        {relative(0, 0, 0), kHeld, kDrop},
        {relative(0, nan, 0), kHeld, kDrop},
        {relative(0, 0, -1), kFlowing, kPass}},
       {.moves = 2}},
  });
}

TEST(StaleDeskInputGate, OtherMessagesPassUntouched) {
  Gate gate;
  run(gate, {{msg::KeyEvent{TavrelKey::returnKey}, kHeld, kPass},
             {msg::TypeText{"hello"}, kHeld, kPass},
             {msg::RequestKeyframe{}, kHeld, kPass}});
  EXPECT_EQ(gate, Gate{});
}

TEST(StaleDeskInputGate, CountsAreTakenAndNotedDropsEndAWheelRun) {
  Gate gate;
  run(gate, {{wheel(), kHeld, kDrop}});
  gate.noteDropped(Gate::Kind::swipe);
  run(gate, {{wheel(), kHeld, kDrop}});
  gate.noteDropped(Gate::Kind::move);
  gate.noteDropped(Gate::Kind::tap);
  gate.noteDropped(Gate::Kind::drag);
  gate.noteDropped(Gate::Kind::pinch);
  gate.noteDropped(Gate::Kind::scroll);
  const Counts expected{.taps = 1, .drags = 1, .scrolls = 3, .pinches = 1, .swipes = 1, .moves = 1};
  EXPECT_EQ(gate.counts(), expected);
  EXPECT_EQ(gate.counts().gestures(), 7);
  EXPECT_EQ(gate.takeCounts(), expected);
  EXPECT_EQ(gate.takeCounts(), Counts{});
}

TEST(StaleDeskInputGate, LinkChangeForgetsOnlyGesturesBegunWhileFlowing) {
  using P = PointerPhase;
  Gate gate;
  run(gate, {{pointer(P::down), kFlowing, kPass}});
  gate.linkChanged();
  run(gate, {{pointer(P::up), kHeld, kDrop}});

  Gate held;
  run(held, {{pointer(P::down), kHeld, kDrop}, {relative(0), kFlowing, kPass}});
  held.linkChanged();
  run(held, {{pointer(P::drag), kFlowing, kDrop}, {pointer(P::up), kFlowing, kDrop}});
  EXPECT_EQ(held.counts(), (Counts{.drags = 1}));

  // A Mac button forgotten by the link change is not released by the gate afterwards.
  Gate buttons;
  run(buttons, {{relative(1), kFlowing, kPass}});
  buttons.linkChanged();
  run(buttons, {{relative(0), kHeld, kDrop}});
}

}  // namespace
}  // namespace tavrel
