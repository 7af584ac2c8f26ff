#include "tools/tavrel-client/run_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

using Facts = RunVerdict::Facts;

Facts lasted() {
  Facts facts;
  facts.secondsAsked = 3;
  facts.connected = true;
  facts.lastedTheTime = true;
  facts.closeReason = "Closed by client";
  return facts;
}

// Every way a run can end, with its exit status and the words a person needs.
TEST(RunVerdictTest, ExitsNonZeroWithTheReasonOnEveryFailure) {
  struct Case {
    std::string name;
    Facts facts;
    int status;
    std::string says;  // in the lines; empty: no lines at all
  };
  auto with = [](auto change) {
    Facts facts = lasted();
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"lasted the time", lasted(), RunVerdict::ok, ""},
      {"lasted with video", with([](Facts& f) { f.videoWanted = true, f.videoFrames = 12; }), RunVerdict::ok, ""},
      {"no dial", with([](Facts& f) { f.connected = false, f.closeReason = "Connection failed: refused"; }),
       RunVerdict::unreachable, "could not reach h:1 (Connection failed: refused)"},
      {"paired", with([](Facts& f) { f.pairingAsked = true, f.paired = true, f.lastedTheTime = false; }),
       RunVerdict::ok, ""},
      {"window closed",
       with([](Facts& f) {
         f.pairingAsked = true, f.lastedTheTime = false,
         f.pairingFinished = "refused: This computer isn’t accepting nearby pairing right now";
       }),
       RunVerdict::notPaired, "open it on the host (type p and press Return in its terminal, or start it with --pair)"},
      {"declined",
       with([](Facts& f) { f.pairingAsked = true, f.pairingFinished = "refused: Nearby pairing cancelled: Declined"; }),
       RunVerdict::notPaired, "pairing refused: Nearby pairing cancelled: Declined"},
      {"closed mid-pairing",
       with([](Facts& f) { f.pairingAsked = true, f.lastedTheTime = false, f.closeReason = "Connection closed"; }),
       RunVerdict::notPaired, "before pairing finished (Connection closed)"},
      {"unpaired phone",
       with([](Facts& f) {
         f.handshake = true, f.lastedTheTime = false, f.closeReason = "Connection closed", f.videoWanted = true;
       }),
       RunVerdict::endedByHost, "Without --identity every run is a new device"},
      {"host ended a session early",
       with([](Facts& f) { f.handshake = true, f.armed = true, f.lastedTheTime = false, f.closeReason = "Connection closed"; }),
       RunVerdict::endedByHost, "ended before the 3 s asked for (Connection closed)"},
      {"still screen, no frame", with([](Facts& f) { f.handshake = true, f.armed = true, f.videoWanted = true; }),
       RunVerdict::noVideo, "no video frame arrived in 3 s"},
      {"player closed", with([](Facts& f) {
         f.handshake = true, f.armed = true, f.videoWanted = true, f.lastedTheTime = false, f.videoOutputClosed = true;
       }),
       RunVerdict::ok, ""},
      {"every file sent was saved", with([](Facts& f) {
         f.handshake = true, f.armed = true, f.sendAsked = true, f.sendsSaved = true, f.lastedTheTime = false;
       }),
       RunVerdict::ok, ""},
      {"a file sent was not saved", with([](Facts& f) {
         f.handshake = true, f.armed = true, f.sendAsked = true, f.sendsSaved = false, f.lastedTheTime = false;
       }),
       RunVerdict::notSent, "the host did not save every file sent"},
      {"the run ended before every answer", with([](Facts& f) {
         f.handshake = true, f.armed = true, f.sendAsked = true, f.closeReason = "Connection closed",
         f.lastedTheTime = false;
       }),
       RunVerdict::notSent, "not all answered before the run ended (Connection closed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunVerdict verdict = RunVerdict::judge(c.facts, "h:1");
    EXPECT_EQ(verdict.exitStatus, c.status);
    std::string lines;
    for (const auto& line : verdict.lines) lines += line + "\n";
    if (c.says.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find(c.says), std::string::npos) << lines;
    }
  }
}

}  // namespace
}  // namespace tavrel
