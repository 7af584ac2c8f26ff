#include "host/app/host_status_wording.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Names = std::vector<std::string>;

struct HeadlineCase {
  const char* what;
  ConnectionState state;
  Names names;
  bool running;
  std::string headline;
};

TEST(HostStatusWordingTest, HeadlineFollowsTheFirstRuleThatApplies) {
  const HeadlineCase cases[] = {
      {"one name", ConnectionState::advertising(), {"Ada's phone"}, true, "Connected to Ada's phone"},
      {"names before a failure", ConnectionState::failed("x"), {"A", "B", "C"}, true, "Connected to 3 devices"},
      {"refusal", ConnectionState::failed(HostStatusWording::kRefusalText), {}, true,
       "Screen sharing is off"},
      {"other failure", ConnectionState::failed("socket closed"), {}, false, "Not reachable right now"},
      {"starting", ConnectionState::disconnected(), {}, true, "Starting\u2026"},
      {"not set up", ConnectionState::disconnected(), {}, false, "Not set up yet"},
      {"ready", ConnectionState::connectedTo("unauthorised"), {}, true, "Ready for a device"},
      {"label when not running", ConnectionState::connecting(), {}, false, "Connecting\u2026"},
  };
  const HostStatusWording wording;
  for (const auto& c : cases) EXPECT_EQ(wording.headline(c.state, c.names, c.running), c.headline) << c.what;
}

struct SnapshotCase {
  const char* what;
  ConnectionState state;
  std::optional<std::string> detail;
  bool running;
  HostStatusPresentation::Snapshot expected;
};

TEST(HostStatusWordingTest, SnapshotGivesToneSubtitleAndDetail) {
  const std::string refusal = HostStatusWording::kRefusalText;
  const SnapshotCase cases[] = {
      {"advertising, running, no line", ConnectionState::advertising(), std::nullopt, true,
       {"Ready for a device", "Reachable on this Wi\u2011Fi and from anywhere.", "", "waiting"}},
      {"empty line counts as absent", ConnectionState::disconnected(), std::string(), true,
       {"Starting\u2026", "Getting ready\u2026", "", "idle"}},
      {"not running asks for approvals whatever the line", ConnectionState::disconnected(), std::string("boom"),
       false,
       {"Not set up yet", "Finish the steps in Add a Device to share this computer.", "boom",
        "idle"}},
      {"refusal", ConnectionState::failed(refusal), std::string("ignored"), true,
       {"Screen sharing is off",
        "Follow the Screen step in Add a Device, then quit and reopen Tavrel.",
        refusal, "failed"}},
      {"other failure keeps its own reason, even empty", ConnectionState::failed(""), std::string("line"), true,
       {"Not reachable right now", "Tavrel keeps trying. Settings \u2192 General says which way in is down.", "",
        "failed"}},
      {"connected streams", ConnectionState::connectedTo("A"), std::nullopt, true,
       {"Ready for a device", "Streaming.", "", "connected"}},
      {"waiting, not running, no line", ConnectionState::browsing(), std::nullopt, false,
       {"Searching for the computer…", "", "", "waiting"}},
  };
  const HostStatusWording wording;
  for (const auto& c : cases) EXPECT_EQ(wording.snapshot(c.state, {}, c.detail, c.running), c.expected) << c.what;
}

}  // namespace
}  // namespace tavrel
