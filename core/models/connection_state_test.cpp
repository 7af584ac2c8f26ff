#include "core/models/connection_state.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(ConnectionState, LabelsAndConnectedness) {
  struct Case {
    ConnectionState state;
    const char* label;
    bool connected;
  };
  const Case cases[] = {
      {ConnectionState::connected({}), "Connected", false},
      {ConnectionState::connectedTo("Anna"), "Connected to Anna", true},
      {ConnectionState::connected({"a", "b", "c"}), "Connected to 3 devices", true},
      {ConnectionState::disconnected(), "Disconnected", false},
      {ConnectionState::browsing(), "Searching for the computer…", false},
      {ConnectionState::advertising(), "Ready for a device", false},
      {ConnectionState::connecting(), "Connecting\u2026", false},
      {ConnectionState::waking(), "Waking your computer…", false},
      {ConnectionState::failed(" ECONNRESET "),
       "The computer closed the connection. Check that Tavrel is still running on your computer, then try again.", false},
      {ConnectionState::failed("Keep the Mac awake"), "Keep the Mac awake", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.state.label(), c.label);
    EXPECT_EQ(c.state.isConnected(), c.connected);
  }
}

TEST(ConnectionState, EqualityComparesPayloads) {
  EXPECT_EQ(ConnectionState::connectedTo("a"), ConnectionState::connected({"a"}));
  EXPECT_NE(ConnectionState::connected({"a", "b"}), ConnectionState::connected({"b", "a"}));
  EXPECT_NE(ConnectionState::failed("x"), ConnectionState::failed("y"));
  EXPECT_NE(ConnectionState::connected({}), ConnectionState::disconnected());
}

}  // namespace
}  // namespace tavrel
