#include "core/protocol/tavrel_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "core/protocol/desk_wire.h"

namespace tavrel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(TavrelMessageType, CodeTableMapsBothWays) {
  std::size_t listed = 0;
  for (int raw = 0; raw < 256; ++raw) {
    const auto type = tavrelMessageType(static_cast<std::uint8_t>(raw));
    if (!type) continue;
    ++listed;
    EXPECT_EQ(rawValue(*type), raw);
    EXPECT_FALSE(messageTypeName(*type).empty());
  }
  EXPECT_EQ(listed, 117u);
  for (std::uint8_t unassigned : {0x00, 0x02, 0x04, 0x09, 0x0F, 0x29, 0x2C, 0x82, 0xFF}) {
    EXPECT_FALSE(tavrelMessageType(unassigned).has_value()) << int(unassigned);
  }
  EXPECT_EQ(tavrelMessageType(0x81), TavrelMessageType::frontWindowDisplay);
  EXPECT_EQ(tavrelMessageType(0x01), TavrelMessageType::videoFrame);
  EXPECT_EQ(tavrelMessageType(0x50), TavrelMessageType::cameraFrame);
  EXPECT_EQ(tavrelMessageType(0x77), TavrelMessageType::deskScoped);
  EXPECT_EQ(messageTypeName(TavrelMessageType::deskScoped), "deskScoped");
}

// The side that sends each kind: what a client may send is what the host must handle, and a
// reference client is checked against the same list.
TEST(TavrelMessageType, EachKindNamesTheSideThatSendsIt) {
  std::map<TavrelMessageSender, int> counts;
  std::set<TavrelMessageType> seen;
  for (const TavrelMessageType type : allMessageTypes()) {
    ++counts[messageSender(type)];
    EXPECT_TRUE(seen.insert(type).second) << messageTypeName(type);
  }
  EXPECT_EQ(seen.size(), tavrelMessageTypeCount);
  EXPECT_EQ(counts[TavrelMessageSender::client], 59);
  EXPECT_EQ(counts[TavrelMessageSender::host], 47);
  EXPECT_EQ(counts[TavrelMessageSender::either], 9);
  EXPECT_EQ(counts[TavrelMessageSender::neither], 2);
  const std::pair<TavrelMessageType, TavrelMessageSender> samples[] = {
      {TavrelMessageType::setContextMenus, TavrelMessageSender::client},
      {TavrelMessageType::hostContextMenu, TavrelMessageSender::host},
      {TavrelMessageType::clipboardText, TavrelMessageSender::either},
      {TavrelMessageType::deskScoped, TavrelMessageSender::either},
      {TavrelMessageType::setCurtain, TavrelMessageSender::client},
      {TavrelMessageType::macDisplays, TavrelMessageSender::host},
      {TavrelMessageType::authChallenge, TavrelMessageSender::neither},
      {TavrelMessageType::requestSessionLogs, TavrelMessageSender::neither},
  };
  for (const auto& [type, sender] : samples) EXPECT_EQ(messageSender(type), sender) << messageTypeName(type);
}

// Each alternative of the union names its own code, so the codes follow the table whatever
// the declaration order; every code of the table belongs to exactly one alternative.
TEST(TavrelMessage, EveryAlternativeCarriesItsOwnCode) {
  std::set<TavrelMessageType> codes;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (codes.insert(std::variant_alternative_t<I, TavrelMessage::Variant>::kType), ...);
  }(std::make_index_sequence<std::variant_size_v<TavrelMessage::Variant>>{});
  EXPECT_EQ(codes.size(), 117u);
  EXPECT_EQ(TavrelMessage(msg::VideoFrame{}).type(), TavrelMessageType::videoFrame);
  EXPECT_EQ(rawValue(TavrelMessage(msg::UdpPort{}).type()), 0x07);
  EXPECT_EQ(rawValue(TavrelMessage(msg::RequestInstalledApps{}).type()), 0x75);
  EXPECT_EQ(TavrelMessage(msg::Ping{}).typeName(), "ping");
}

TEST(TavrelMessage, DeskScopedComparesTheWrappedMessage) {
  const auto a = msg::DeskScoped::wrap(1, msg::PointerEvent{PointerPhase::click, 1, 2, 0});
  const auto b = msg::DeskScoped::wrap(1, msg::PointerEvent{PointerPhase::click, 1, 2, 0});
  EXPECT_EQ(TavrelMessage(a), TavrelMessage(b));
  EXPECT_NE(TavrelMessage(a), TavrelMessage(msg::DeskScoped::wrap(2, msg::PointerEvent{PointerPhase::click, 1, 2, 0})));
  EXPECT_NE(TavrelMessage(a), TavrelMessage(msg::DeskScoped::wrap(1, msg::PointerEvent{PointerPhase::up, 1, 2, 0})));
  const TavrelMessage copy = a;
  EXPECT_EQ(copy.getIf<msg::DeskScoped>()->inner().type(), TavrelMessageType::pointerEvent);
}

TEST(TavrelMessage, InputInjectionIsWhatActsOnTheMac) {
  struct Case {
    const char* name;
    TavrelMessage message;
    bool injects;
  };
  const Case cases[] = {
      {"pointerEvent", msg::PointerEvent{}, true},
      {"pasteImage", msg::PasteImage{}, true},
      {"typeText", msg::TypeText{}, true},
      {"fitScreenRequest", msg::FitScreenRequest{}, true},
      {"windowAction", msg::WindowAction{}, true},
      {"pressContextMenuItem", msg::PressContextMenuItem{}, true},
      {"arrangeDisplays", msg::ArrangeDisplays{}, true},
      {"requestSelectedFiles", msg::RequestSelectedFiles{}, true},
      {"requestDiagnosticsLog", msg::RequestDiagnosticsLog{}, true},
      {"setMic on", msg::SetMic{true}, true},
      {"setMic off", msg::SetMic{false}, false},
      {"setCamera on", msg::SetCamera{true, true}, true},
      {"setCamera off", msg::SetCamera{false, true}, false},
      {"deskScoped around pointerEvent", msg::DeskScoped::wrap(1, msg::PointerEvent{}), true},
      {"deskScoped around viewerState", msg::DeskScoped::wrap(1, msg::ViewerState{}), false},
      {"ping", msg::Ping{}, false},
      {"clientCaps", msg::ClientCaps{}, false},
      {"setAudio on", msg::SetAudio{true}, false},
      {"openDesk", msg::OpenDesk{}, false},
      {"cursorPosition", msg::CursorPosition{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.isInputInjection(), c.injects) << c.name;
  }
}

TEST(TavrelMessage, OutOfRangeNumbersNameTheirKind) {
  ClientCapabilities caps;
  caps.nativeScale = inf;
  struct Case {
    const char* name;
    TavrelMessage message;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"pointerEvent at the limit", msg::PointerEvent{PointerPhase::move, 1'000'000, -1'000'000, 0}, std::nullopt},
      {"pointerEvent just beyond", msg::PointerEvent{PointerPhase::move, 1'000'000.0001, 0, 0}, "pointerEvent"},
      {"pointerEvent NaN", msg::PointerEvent{PointerPhase::move, 0, nan, 0}, "pointerEvent"},
      {"pointerEvent infinity", msg::PointerEvent{PointerPhase::move, inf, 0, 0}, "pointerEvent"},
      {"clientCaps", msg::ClientCaps{caps}, "clientCaps"},
      {"viewportUpdate velocity", msg::ViewportUpdate{0, 0, 0, -inf, ViewportPanPhase::moved}, "viewportUpdate"},
      {"viewportState visible height", msg::ViewportState{0, 0, 0, 0, 0, 2e6}, "viewportState"},
      {"pointerRelative pressure", msg::PointerRelative{0, 0, 0, 0, nan, 0}, "pointerRelative"},
      {"gestureEvent", msg::GestureEvent{GestureKind::magnify, nan, ScrollGesturePhase::began}, "gestureEvent"},
      {"addDisplay place", msg::AddDisplay{{1, 1, 100, 100, 2, false, AddDisplayRequest::Place{nan, 0}}},
       "addDisplay"},
      {"addDisplay without a place", msg::AddDisplay{{1, 1, 100, 100, 2, false, std::nullopt}}, std::nullopt},
      {"reshapeDisplay", msg::ReshapeDisplay{1, 100, -2e6}, "reshapeDisplay"},
      {"arrangeDisplays second placement", msg::ArrangeDisplays{{{1, 0, 0}, {2, 0, inf}}, 1}, "arrangeDisplays"},
      {"arrangeDisplays empty", msg::ArrangeDisplays{}, std::nullopt},
      {"openDesk scale", msg::OpenDesk{{0, 0, 0, 0, 1, 1, nan, 0}}, "openDesk"},
      {"deskScoped around scrollEvent", msg::DeskScoped::wrap(2, msg::ScrollEvent{nan, 0, 0, 0}),
       "deskScoped(scrollEvent)"},
      {"deskScoped around keyEvent", msg::DeskScoped::wrap(2, msg::KeyEvent{}), std::nullopt},
      {"streamGeometry is not tested", msg::StreamGeometry{nan, inf, 0, 0, 0, 0}, std::nullopt},
      {"cursorPosition is not tested", msg::CursorPosition{nan, nan, 0}, std::nullopt},
      {"macDisplays is not tested", msg::MacDisplays{{}, Size{nan, nan}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.outOfRangeNumberKind(), c.kind) << c.name;
  }
}

TEST(WireEnumerations, LenientAndStrictReadings) {
  EXPECT_EQ(fromWire<FileTransferState>(0), FileTransferState::failed);
  EXPECT_EQ(fromWire<FileTransferState>(9), FileTransferState::failed);
  EXPECT_EQ(fromWire<FileTransferState>(3), FileTransferState::completed);
  EXPECT_EQ(fromWire<FileOfferPurpose>(6), FileOfferPurpose::userFile);
  EXPECT_EQ(fromWire<FileOfferPurpose>(5), FileOfferPurpose::clipboardMirror);
  EXPECT_EQ(fromWire<ScrollMomentumPhase>(7), ScrollMomentumPhase::changed);
  EXPECT_EQ(fromWire<GestureKind>(0), GestureKind::unknown);
  EXPECT_EQ(fromWire<GestureKind>(1), GestureKind::magnify);

  EXPECT_FALSE(fromRawValue<PointerPhase>(0));
  EXPECT_EQ(fromRawValue<PointerPhase>(6), PointerPhase::move);
  EXPECT_FALSE(fromRawValue<PointerPhase>(7));
  EXPECT_EQ(fromRawValue<TavrelKey>(3), TavrelKey::deleteKey);
  EXPECT_FALSE(fromRawValue<TavrelKey>(6));
  EXPECT_FALSE(fromRawValue<GestureKind>(2));
  EXPECT_EQ(fromRawValue<GestureKind>(255), GestureKind::unknown);
  EXPECT_FALSE(fromRawValue<FileTransferState>(0));
  EXPECT_FALSE(fromRawValue<ViewportMode>(2));
  EXPECT_EQ(rawValue(ViewportPanPhase::coasting), 2);
}

TEST(DeskWire, OnlyViewAndInputMessagesBelongToADesk) {
  EXPECT_TRUE(DeskWire::isDeskScoped(msg::RequestBackdrop{}));
  EXPECT_TRUE(DeskWire::isDeskScoped(msg::VideoFrame{}));
  EXPECT_TRUE(DeskWire::isDeskScoped(msg::CursorPosition{}));
  EXPECT_TRUE(DeskWire::isDeskScoped(msg::FitScreenState{}));
  EXPECT_FALSE(DeskWire::isDeskScoped(msg::DeskScoped::wrap(1, msg::RequestBackdrop{})));
  EXPECT_FALSE(DeskWire::isDeskScoped(msg::Ping{}));
  EXPECT_FALSE(DeskWire::isDeskScoped(msg::ClipboardText{}));
  EXPECT_FALSE(DeskWire::isDeskScoped(msg::KeyEvent{}));
  EXPECT_FALSE(DeskWire::isDeskScoped(msg::CameraFrame{}));
  EXPECT_EQ(DeskWire::firstDesk, 0);
}

}  // namespace
}  // namespace tavrel
