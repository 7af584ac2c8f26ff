#include "tools/tavrel-client/run_verdict.h"

#include <cstdio>

namespace tavrel {
namespace {

constexpr const char* kClosedWindowRefusal = "accepting nearby pairing";

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", value);
  return text;
}

}  // namespace

RunVerdict RunVerdict::judge(const Facts& facts, const std::string& hostAndPort) {
  if (!facts.connected) {
    return {unreachable, {"could not reach " + hostAndPort + " (" + facts.closeReason + ")"}};
  }
  if (facts.pairingAsked) {
    if (facts.paired) return {ok, {}};
    if (!facts.pairingFinished) {
      return {notPaired, {"the host ended the connection before pairing finished (" + facts.closeReason + ")"}};
    }
    RunVerdict verdict{notPaired, {"pairing " + *facts.pairingFinished}};
    if (facts.pairingFinished->find(kClosedWindowRefusal) != std::string::npos) {
      verdict.lines.push_back(
          "The host's pairing window is closed: open it on the host (type p and press Return in its terminal, "
          "or start it with --pair), then run this again.");
    }
    return verdict;
  }
  if (facts.handshake && !facts.armed && !facts.lastedTheTime && !facts.videoOutputClosed) {
    RunVerdict verdict{endedByHost,
                       {"the host refused this device: it closed the connection before accepting its LAN session (" +
                        facts.closeReason + ").",
                        "A host admits only phones paired with it: pair first with --identity DIR --pair while its "
                        "pairing window is open, then connect with the same --identity."}};
    if (!facts.identityKept) verdict.lines.push_back("Without --identity every run is a new device that no host knows.");
    return verdict;
  }
  if (facts.sendAsked) {
    if (facts.sendsSaved == true) return {ok, {}};
    if (facts.sendsSaved == false) return {notSent, {"the host did not save every file sent (see the lines above)"}};
    return {notSent, {"the files were not all answered before the run ended (" + facts.closeReason + ")"}};
  }
  if (!facts.lastedTheTime && !facts.videoOutputClosed) {
    return {endedByHost, {"the connection ended before the " + seconds(facts.secondsAsked) + " asked for (" +
                          facts.closeReason + ")"}};
  }
  if (facts.videoWanted && facts.videoFrames == 0 && !facts.videoOutputClosed) {
    return {noVideo, {"no video frame arrived in " + seconds(facts.secondsAsked)}};
  }
  return {ok, {}};
}

}  // namespace tavrel
