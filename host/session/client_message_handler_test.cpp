#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/session/client_message_router.h"
#include "host/session/host_session_service.h"
#include "host/session/testing/session_bench.h"
#include "tests/support/log_capture.h"

namespace tavrel {
namespace {

// One message of every kind, with the fields the handler checks filled in.
std::vector<TavrelMessage> oneOfEveryKind() {
  std::vector<TavrelMessage> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.push_back(TavrelMessage(std::variant_alternative_t<I, TavrelMessage::Variant>{})), ...);
  }(std::make_index_sequence<std::variant_size_v<TavrelMessage::Variant>>{});
  for (auto& message : out) {
    const std::string bundle = "com.example.notes";
    if (message.is<msg::RequestAppIcon>()) message = msg::RequestAppIcon{bundle};
    if (message.is<msg::ActivateApp>()) message = msg::ActivateApp{bundle, false};
    if (message.is<msg::RequestMenuBar>()) message = msg::RequestMenuBar{bundle};
    if (message.is<msg::PressMenuItem>()) message = msg::PressMenuItem{bundle, {1}, {"File"}};
    if (message.is<msg::AppAction>()) message = msg::AppAction{1, bundle};
    if (message.is<msg::ClientPushToken>()) message = msg::ClientPushToken{"abc", true};
  }
  return out;
}

enum class Client { absent, unauthorised, unarmed, armed };

// What became of one message: "S" served by a service (or input served at once), "P" handed to
// the pipeline's own handling only, "L" refused with a line, "-" dropped silently.
class Outcome {
 public:
  static std::string of(Client state, const TavrelMessage& message) {
    testing::SessionBench bench;
    bench.make();
    const HostClientID id = bench.addLANClient();
    bench.onMain([&] {
      bench.service->clientSession(id).setPhoneEndpointID("phone-endpoint");
      bench.service->clientSession(id).setFeatures(ClientFeatures::displays | ClientFeatures::desks);
    });
    bench.neighbours.micService->currentOwner = id;
    bench.neighbours.cameraService->currentOwner = id;
    if (state == Client::absent) bench.onMain([&] { bench.service->removeClient(id); });
    if (state == Client::unarmed || state == Client::armed) bench.authorize(id);
    if (state == Client::armed) bench.neighbours.lan->armed.insert(id);
    bench.scheduler.runUntilIdle();

    const auto before = bench.neighbours.journal->entries().size();
    testing::LogCapture log;
    bench.service->routeMessage(message, id);  // as the transport's thread would
    bench.scheduler.runUntilIdle();

    auto entries = bench.neighbours.journal->entries();
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before));
    bool pipelineOnly = false;
    for (const auto& entry : entries) {
      if (entry.starts_with("pipeline.handle " + id.shortID())) {
        pipelineOnly = true;
      } else {
        return "S";
      }
    }
    if (pipelineOnly) return "P";
    if (log.count("client=" + id.shortID()) > 0 || log.count("peer=" + id.shortID()) > 0) return "L";
    return "-";
  }
};

// Every kind against {unauthorised, unarmed, armed}; an absent client gets the "arrived after
// the peer was removed" line from the handler, or nothing on the router's own roads.
struct Row {
  const char* kind;
  const char* unauthorised;
  const char* unarmed;
  const char* armed;
};

const std::vector<Row>& servedKinds() {
  static const std::vector<Row> rows = {
      // The router serves input and viewport reports at once, only for a cleared client.
      {"viewportUpdate", "-", "-", "S"}, {"pointerEvent", "-", "-", "S"}, {"pasteText", "-", "-", "S"},
      {"keyEvent", "-", "-", "S"}, {"viewportState", "-", "-", "S"}, {"scrollEvent", "-", "-", "S"},
      {"hidKeyEvent", "-", "-", "S"}, {"pointerRelative", "-", "-", "S"}, {"gestureEvent", "-", "-", "S"},
      {"mediaKeyEvent", "-", "-", "S"}, {"typeText", "-", "-", "S"}, {"pasteImage", "-", "-", "S"},
      {"deskScoped", "-", "-", "-"},  // an empty wrapper carries nothing
      // The handler's cases.
      {"clientCaps", "S", "S", "S"}, {"setHostIdentity", "L", "-", "S"}, {"selectDisplay", "L", "L", "S"},
      {"clipboardText", "L", "L", "S"}, {"setCurtain", "L", "-", "S"}, {"pairingHello", "S", "S", "S"},
      {"pairingConfirm", "S", "S", "S"}, {"lanSessionAck", "S", "S", "S"}, {"fileOffer", "L", "L", "S"},
      {"fileChunk", "-", "-", "S"}, {"fileEnd", "L", "-", "S"}, {"fileStatus", "-", "-", "S"},
      {"setLinkProbe", "S", "S", "S"}, {"fitScreenRequest", "L", "L", "S"}, {"setAudio", "L", "-", "S"},
      {"setMic", "L", "L", "S"}, {"micFormat", "-", "-", "S"}, {"micBundle", "-", "-", "S"},
      {"setHostMute", "L", "-", "S"}, {"setCamera", "L", "L", "S"}, {"cameraFrame", "-", "-", "S"},
      {"requestAppIcon", "L", "L", "S"}, {"activateApp", "L", "-", "S"}, {"windowAction", "L", "L", "S"},
      {"clientPushToken", "L", "L", "S"}, {"requestMenuBar", "L", "L", "S"}, {"pressMenuItem", "L", "L", "S"},
      {"setContextMenus", "L", "L", "S"}, {"pressContextMenuItem", "L", "L", "S"},
      {"dismissContextMenu", "-", "-", "S"}, {"setLocalCursor", "L", "L", "S"},
      {"requestCursorShape", "-", "-", "S"}, {"appAction", "L", "L", "S"}, {"addDisplay", "L", "L", "S"},
      {"removeDisplay", "L", "L", "S"}, {"reshapeDisplay", "L", "L", "S"}, {"arrangeDisplays", "L", "L", "S"},
      {"openDesk", "L", "L", "S"}, {"closeDesk", "L", "L", "S"}, {"requestSelectedFiles", "L", "-", "S"},
      {"requestDiagnosticsLog", "L", "-", "S"}, {"requestDisplayWake", "L", "-", "S"},
      {"fileLaneRequest", "L", "L", "S"}, {"requestInstalledApps", "L", "L", "S"},
      // The default road refuses a backdrop request until the client is cleared.
      {"requestBackdrop", "L", "L", "P"},
  };
  return rows;
}

bool takesRouterRoadOnly(std::string_view kind) {
  for (std::size_t i = 0; i < 13; ++i) {
    if (servedKinds()[i].kind == kind) return true;
  }
  return false;
}

bool droppedAtTheDoor(std::string_view kind) {
  for (std::string_view dropped :
       {"ping", "pong", "udpPort", "fileChunk", "fileEnd", "micBundle", "cameraFrame", "requestBackdrop"}) {
    if (kind == dropped) return true;
  }
  return false;
}

TEST(ClientMessageHandlerTest, EveryKindIsServedOnlyWhenPresentAuthorisedAndArmed) {
  std::map<std::string, Row> rows;
  for (const auto& row : servedKinds()) rows.emplace(row.kind, row);
  const auto messages = oneOfEveryKind();
  ASSERT_EQ(messages.size(), 117u);
  for (const auto& message : messages) {
    const std::string kind(message.typeName());
    SCOPED_TRACE(kind);
    // Kinds without a case of their own take the default road to the pipeline, which ignores
    // those it does not know (host-to-client kinds among them).
    Row row{kind.c_str(), "P", "P", "P"};
    if (auto it = rows.find(kind); it != rows.end()) row = it->second;
    // Of a client not cleared, the unarmed door drops these without a turn: heartbeats and
    // route announcements are the transport's, media and file bodies and backdrop asks wait
    // for clearance.
    const bool door = droppedAtTheDoor(kind);
    EXPECT_EQ(Outcome::of(Client::absent, message), takesRouterRoadOnly(kind) || door ? "-" : "L");
    EXPECT_EQ(Outcome::of(Client::unauthorised, message), door ? "-" : row.unauthorised);
    EXPECT_EQ(Outcome::of(Client::unarmed, message), door ? "-" : row.unarmed);
    EXPECT_EQ(Outcome::of(Client::armed, message), row.armed);
  }
}

}  // namespace
}  // namespace tavrel
