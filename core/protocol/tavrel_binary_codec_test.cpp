#include "core/protocol/tavrel_binary_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/protocol/tavrel_constants.h"
#include "tests/support/wire_bytes.h"

namespace tavrel {
namespace {

using namespace tavrel::testing;

Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

VideoFrameData frameWith(std::vector<std::size_t> parameterSetSizes, std::size_t dataBytes) {
  VideoFrameData frame;
  std::uint8_t seed = 1;
  for (auto size : parameterSetSizes) frame.parameterSets.push_back(patterned(size, seed++));
  frame.bufferData = ByteBuffer(patterned(dataBytes, 0x40));
  frame.presentationTime = 12.5;
  frame.decodeTime = 12.25;
  frame.duration = 1.0 / 60.0;
  frame.width = 1920;
  frame.height = 1080;
  frame.isKeyFrame = !parameterSetSizes.empty();
  frame.captureOriginX = 10;
  frame.captureOriginY = 20;
  frame.captureWidthPoints = 960;
  frame.captureHeightPoints = 540;
  return frame;
}

std::string describe(const WireResult<TavrelMessage>& result) {
  if (!result) return "error " + result.error().description();
  return "message " + std::string(result->typeName()) + " " + hexString(TavrelBinaryCodec::encode(*result));
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

const Uuid transfer = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// The fixed head of a `clientCaps` and its wire bytes (type byte included).
ClientCapabilities capsHead() {
  ClientCapabilities caps;
  caps.deviceName = "iPad";
  caps.nativeWidth = 1640;
  caps.nativeHeight = 2360;
  caps.pointsWidth = 820;
  caps.pointsHeight = 1180;
  caps.nativeScale = 2;
  return caps;
}
Bytes capsHeadBytes() { return wire(0x10, str("iPad"), i32(1640), i32(2360), f64(820), f64(1180), f64(2)); }

ClientCapabilities everyCapsField() {
  ClientCapabilities caps = capsHead();
  caps.p2pEndpointID = "ab12cd";
  caps.authSignature = patterned(64, 1);
  caps.viewportMode = ViewportMode::workstation;
  caps.phoneEphPublic = patterned(32, 2);
  caps.phoneEphSig = patterned(64, 3);
  caps.enrollSecret = "secret";
  caps.machineFingerprint = "fp";
  caps.dataSaverMode = DataSaverMode::reduced;
  caps.backdropFormats = BackdropFormats::clientSupported;
  caps.prefersCurtain = true;
  caps.fitScreenAsk = ClientCapabilities::FitScreenAsk{1179, 2556};
  caps.audioAsk = true;
  caps.micAsk = false;
  caps.muteAsk = true;
  caps.deviceKind = ClientDeviceKind::visionPro;
  caps.cameraAsk = true;
  caps.features = ClientFeatures(0x18);
  return caps;
}

HostMenuItem menuItem(std::string title, std::uint16_t axIndex, std::vector<HostMenuItem> children = {}) {
  HostMenuItem item;
  item.title = std::move(title);
  item.isEnabled = true;
  item.axIndex = axIndex;
  item.children = std::move(children);
  return item;
}

// A chain of `levels` nested lists of one item each, the top list included.
std::vector<HostMenuItem> menuChain(int levels) {
  std::vector<HostMenuItem> list;
  for (int depth = levels - 1; depth >= 0; --depth) {
    list = {menuItem("L" + std::to_string(depth), static_cast<std::uint16_t>(depth), std::move(list))};
  }
  return list;
}

// The wire form of one item's own fields (without its children list).
Bytes menuItemFields(std::uint16_t axIndex, std::string_view title) {
  return wire(u16(axIndex), str(title), 0x01, str(""), str(""), 0);
}

std::vector<HostAppEntry> apps(std::size_t count) {
  std::vector<HostAppEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"app." + std::to_string(i), "App " + std::to_string(i), {}});
  return out;
}

TEST(TavrelBinaryCodec, EncodesWorkedExamplesByteForByte) {
  VideoFrameData small = frameWith({3}, 2);
  struct Case {
    const char* name;
    TavrelMessage message;
    Bytes expected;
  };
  const Case cases[] = {
      {"ping", msg::Ping{}, hexBytes("05")},
      {"stopStream with an empty reason", msg::StopStream{std::string()}, hexBytes("15 00 00 00 00")},
      {"stopStream without a reason", msg::StopStream{}, hexBytes("15")},
      {"requestKeyframe without have", msg::RequestKeyframe{}, hexBytes("08")},
      {"requestKeyframe with have", msg::RequestKeyframe{2.0}, wire(0x08, f64(2.0))},
      {"pointerEvent without a sequence", msg::PointerEvent{PointerPhase::move, 1.5, -2.0, 0},
       wire(0x13, 0x06, f64(1.5), f64(-2.0))},
      {"pointerEvent with a sequence", msg::PointerEvent{PointerPhase::down, 1.5, -2.0, 7},
       wire(0x13, 0x01, f64(1.5), f64(-2.0), u32(7))},
      {"deskScoped for desk 2 around requestBackdrop", msg::DeskScoped::wrap(2, msg::RequestBackdrop{}),
       hexBytes("77 02 00 1B")},
      {"addDisplay without a place", msg::AddDisplay{{9, 3, 1280, 800, 2, true, std::nullopt}},
       wire(0x78, u32(9), u16(3), f64(1280), f64(800), 2, 0x01)},
      {"addDisplay with a place", msg::AddDisplay{{9, 3, 1280, 800, 2, false, AddDisplayRequest::Place{-1440, 0}}},
       wire(0x78, u32(9), u16(3), f64(1280), f64(800), 2, 0x02, f64(-1440), f64(0))},
      {"displayInfo with a fingerprint and no name",
       msg::DisplayInfo{{5, 0, 0, 1512, 982, 2, std::nullopt, "ab12"}},
       wire(0x11, u32(5), f64(0), f64(0), f64(1512), f64(982), f64(2), str(""), str("ab12"))},
      {"displayInfo with a name only", msg::DisplayInfo{{5, 0, 0, 1512, 982, 2, "Mac", std::nullopt}},
       wire(0x11, u32(5), f64(0), f64(0), f64(1512), f64(982), f64(2), str("Mac"))},
      {"video frame body in wire order", msg::VideoFrame{small},
       wire(0x01, i32(1920), i32(1080), 1, f64(12.5), f64(12.25), f64(1.0 / 60.0), f64(10), f64(20), f64(960),
            f64(540), u16(1), blob(small.parameterSets[0]), blob(small.bufferData.toBytes()))},
      {"camera frame carries the same body", msg::CameraFrame{frameWith({}, 0)},
       wire(0x50, i32(1920), i32(1080), 0, f64(12.5), f64(12.25), f64(1.0 / 60.0), f64(10), f64(20), f64(960),
            f64(540), u16(0), u32(0))},
      {"scrollEvent writes every tail field",
       msg::ScrollEvent{1, -1, 5, 6, ScrollGesturePhase::ended, ScrollMomentumPhase::none, false, 0},
       wire(0x1A, f64(1), f64(-1), f64(5), f64(6), 3, 0, 0, u32(0))},
      {"pointerRelative pressure 0.5 rounds away from zero", msg::PointerRelative{1, 2, 1, 2, 0.5, 0},
       wire(0x24, f64(1), f64(2), 1, 2, 128)},
      {"pointerRelative pressure above 1", msg::PointerRelative{1, 2, 0, 0, 1.7, 9},
       wire(0x24, f64(1), f64(2), 0, 0, 255, u32(9))},
      {"pointerRelative negative pressure", msg::PointerRelative{1, 2, 0, 0, -0.2, 0},
       wire(0x24, f64(1), f64(2), 0, 0, 0)},
      {"pointerRelative NaN pressure", msg::PointerRelative{1, 2, 0, 0, nan, 0}, wire(0x24, f64(1), f64(2), 0, 0, 0)},
      {"fitScreenRequest always writes userInitiated", msg::FitScreenRequest{true, 1179, 2556, false},
       wire(0x3E, 1, u32(1179), u32(2556), 0)},
      {"streamGeometry", msg::StreamGeometry{1, 2, 3, 4, -5, 6},
       wire(0x16, f64(1), f64(2), f64(3), f64(4), i32(-5), i32(6))},
      {"arrangeDisplays", msg::ArrangeDisplays{{{4, 10, -20}}, 4},
       wire(0x7B, u16(1), u32(4), f64(10), f64(-20), u32(4))},
      {"macDisplays with the Mac's own shape",
       msg::MacDisplays{{{1, "A", 0, 0, 10, 20, 30, 40, 1, 3, 0x05}}, Size{1440, 900}},
       wire(0x7C, u16(1), u32(1), str("A"), f64(0), f64(0), f64(10), f64(20), u32(30), u32(40), 1, u16(3), 0x05,
            f64(1440), f64(900))},
      {"openDesk", msg::OpenDesk{{1, 7, -1, 2, 3, 4, 5, 1}},
       wire(0x7E, u16(1), u32(7), i32(-1), i32(2), f64(3), f64(4), f64(5), 1)},
      {"deskState", msg::DeskState{{1, true, 7, "ok"}}, wire(0x80, u16(1), 1, u32(7), str("ok"))},
      {"displayAnswer", msg::DisplayAnswer{{3, 2, 9, false, "no"}}, wire(0x7D, u32(3), u16(2), u32(9), 0, str("no"))},
      {"gestureEvent", msg::GestureEvent{GestureKind::unknown, 0.25, ScrollGesturePhase::began},
       wire(0x35, 255, f64(0.25), 1)},
      // Session, handshake, pairing and trust.
      {"clientCaps without optional fields ends after nativeScale", msg::ClientCaps{capsHead()}, capsHeadBytes()},
      {"clientCaps with only deviceKind writes every earlier placeholder",
       msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.deviceKind = ClientDeviceKind::iPad;
         return caps;
       }()},
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0), str(""), str(""), 0, 0, 0, u32(0), u32(0), 0, 0, 0,
            2)},
      {"clientCaps: a signature without its key does not bring in the pair",
       msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.phoneEphSig = patterned(64, 1);
         return caps;
       }()},
       capsHeadBytes()},
      {"clientCaps: a key without its signature sends the pair empty",
       msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.phoneEphPublic = patterned(32, 1);
         return caps;
       }()},
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0))},
      {"clientCaps with features last", msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.features = ClientFeatures::desks | ClientFeatures::displays;
         return caps;
       }()},
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0), str(""), str(""), 0, 0, 0, u32(0), u32(0), 0, 0, 0,
            0, 0, u64(0x0C))},
      {"lanHello without a fingerprint", msg::LanHello{"mac", patterned(32, 1), patterned(4, 2), std::nullopt},
       wire(0x28, str("mac"), blob(patterned(32, 1)), blob(patterned(4, 2)))},
      {"hostMacKind", msg::HostMacKind{HostMacKind::macStudio, std::nullopt}, hexBytes("5D 04 00")},
      {"setHostIdentity omit is written like automatic", msg::SetHostIdentity{"Desk", HostMacKindWrite::omit()},
       wire(0x5E, str("Desk"), 0)},
      {"setHostIdentity with a kind", msg::SetHostIdentity{"Desk", HostMacKindWrite::ofKind(HostMacKind::macPro)},
       wire(0x5E, str("Desk"), 5)},
      {"hostFeatures", msg::HostFeatures{HostFeatures::announced(false, false)}, wire(0x70, u64(0x1EBF))},
      {"clientPushToken", msg::ClientPushToken{"tok", true}, wire(0x5A, str("tok"), 1)},
      // Audio, microphone and camera.
      {"audioBundle without packets", msg::AudioBundle{{7, 9, {}}}, wire(0x42, u32(7), u64(9), 0)},
      {"micBundle packets are u16-counted raw bytes", msg::MicBundle{{1, 2, {hexBytes("AA BB"), {}}}},
       wire(0x46, u32(1), u64(2), 2, u16(2), 0xAA, 0xBB, u16(0))},
      {"audioFormat with an empty cookie", msg::AudioFormat{{0x61616365, 48000, 2, 480, 128000, {}}},
       wire(0x41, u32(0x61616365), u32(48000), 2, u32(480), u32(128000), u32(0))},
      {"setCamera always writes userInitiated", msg::SetCamera{true, false}, hexBytes("4E 01 00")},
      // File, clipboard, log, link probe.
      {"fileOffer without a type or a piece", msg::FileOffer{transfer, "a.txt", 5, std::nullopt,
                                                             FileOfferPurpose::clipboardText, std::nullopt},
       wire(0x37, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), str("a.txt"), u64(5), u32(0), 4)},
      {"fileOffer piece without an encoding", msg::FileOffer{transfer, "log", 5, "public.text",
                                                             FileOfferPurpose::sessionLog,
                                                             SessionLogPiece{std::nullopt, 10, 15, hexBytes("01")}},
       wire(0x37, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), str("log"), u64(5), str("public.text"),
            2, 255, u64(10), u64(15), u32(1), 0x01)},
      {"requestSessionLogs without a list", msg::RequestSessionLogs{}, hexBytes("68")},
      {"requestSessionLogs with an empty list", msg::RequestSessionLogs{std::vector<SessionLogHolding>{}},
       hexBytes("68 00 00")},
      {"requestSessionLogs with one holding", msg::RequestSessionLogs{std::vector<SessionLogHolding>{{"run", 9}}},
       wire(0x68, u16(1), str("run"), u64(9))},
      {"fileLaneGrant", msg::FileLaneGrant{4242, patterned(16, 5)}, wire(0x73, u16(4242), blob(patterned(16, 5)))},
      // App, menu, window and cursor.
      {"hostAppList: front app first, ranks in a column after the entries",
       msg::HostAppList{{{"a", "A", 0}, {"b", "B", std::nullopt}, {"c", "C", 7}}, "b"},
       wire(0x55, str("b"), 3, str("a"), str("A"), str("b"), str("B"), str("c"), str("C"), 0x00, 0xFF, 0x07)},
      {"hostDockApps has no rank column", msg::HostDockApps{{{"a", "A", 3}}}, wire(0x59, 1, str("a"), str("A"))},
      {"hostInstalledApps has a u16 count", msg::HostInstalledApps{{{"a", "A", std::nullopt}}},
       wire(0x76, u16(1), str("a"), str("A"))},
      {"windowAction without a display ends after the bundle id", msg::WindowAction{5, "com.x", 0},
       wire(0x6F, 5, str("com.x"))},
      {"windowAction with a display", msg::WindowAction{20, "com.x", 3}, wire(0x6F, 20, str("com.x"), u32(3))},
      {"frontWindowDisplay always writes the display", msg::FrontWindowDisplay{"com.x", 0},
       wire(0x81, str("com.x"), u32(0))},
      {"pressMenuItem: 4 indexes and 3 titles make 3 pairs", msg::PressMenuItem{"com.x", {1, 2, 3, 4}, {"a", "b", "c"}},
       wire(0x61, str("com.x"), 3, u16(1), str("a"), u16(2), str("b"), u16(3), str("c"))},
      {"hostMenuBar: reason before the menus, children before the next sibling",
       msg::HostMenuBar{{"com.x", "X", {menuItem("File", 1, {menuItem("New", 0)}), menuItem("Edit", 2)}, "why"}},
       wire(0x60, str("com.x"), str("X"), str("why"), u16(2), menuItemFields(1, "File"), u16(1),
            menuItemFields(0, "New"), u16(0), menuItemFields(2, "Edit"), u16(0))},
      {"context menu item flags: isEnabled and isWindow are 0x09", msg::HostContextMenu{{77, "com.x", "X", {[] {
         HostMenuItem item;
         item.title = "W";
         item.isEnabled = true;
         item.isWindow = true;
         item.mark = "\u2713";
         item.shortcutKey = "1";
         item.modifiers = HostMenuModifiers::command | HostMenuModifiers::option;
         item.axIndex = 4;
         return item;
       }()}}},
       wire(0x64, u32(77), str("com.x"), str("X"), u16(1), u16(4), str("W"), 0x09, str("\u2713"), str("1"), 0x05,
            u16(0))},
      {"cursorShape", msg::CursorShape{{9, {1.5, 2}, {32, 32}, 2, hexBytes("89 50")}},
       wire(0x6B, u64(9), f64(1.5), f64(2), f64(32), f64(32), 2, u32(2), 0x89, 0x50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexString(TavrelBinaryCodec::encode(c.message)), hexString(c.expected));
  }
}

TEST(TavrelBinaryCodec, EncodedSizesOfTheWorkedExamples) {
  struct Case {
    const char* name;
    TavrelMessage message;
    std::size_t size;
  };
  const Case cases[] = {
      {"video frame without parameter sets or data", msg::VideoFrame{frameWith({}, 0)}, 1 + 71},
      {"video frame with sets of 20 and 8 bytes and 1000 bytes of data", msg::VideoFrame{frameWith({20, 8}, 1000)},
       1 + 71 + 24 + 12 + 1000},
      {"pointerEvent with sequence 0", msg::PointerEvent{PointerPhase::click, 1, 2, 0}, 18},
      {"pointerEvent with sequence 7", msg::PointerEvent{PointerPhase::click, 1, 2, 7}, 22},
      {"addDisplay without a place", msg::AddDisplay{{1, 2, 3, 4, 5, false, std::nullopt}}, 1 + 4 + 2 + 8 + 8 + 1 + 1},
      {"addDisplay with a place", msg::AddDisplay{{1, 2, 3, 4, 5, false, AddDisplayRequest::Place{}}},
       1 + 4 + 2 + 8 + 8 + 1 + 1 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavrelBinaryCodec::encode(c.message).size(), c.size);
  }
}

TEST(TavrelBinaryCodec, LengthPrefixIsTheBodyCount) {
  EXPECT_EQ(hexString(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView())), "00 00 00 00");
  EXPECT_EQ(hexString(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::Ping{}))), "01 00 00 00 05");
  EXPECT_EQ(hexString(TavrelBinaryCodec::encodeWithLengthPrefix(TavrelMessage(msg::StopStream{""}))),
            "05 00 00 00 15 00 00 00 00");
}

// One or more values of every message kind whose payload is built here, with optional
// fields both absent and present.
std::vector<TavrelMessage> everyBuiltKind() {
  return {
      // Payload-free kinds.
      msg::Ping{}, msg::Pong{}, msg::RequestBackdrop{}, msg::LanSessionAck{}, msg::PairingConfirm{},
      msg::RequestSelectedFiles{}, msg::RequestDiagnosticsLog{}, msg::RequestDisplayWake{},
      msg::CameraKeyframeRequest{}, msg::FileLaneRequest{}, msg::RequestInstalledApps{},
      // Video, backdrop, viewport and display.
      msg::VideoFrame{frameWith({20, 8}, 1000)}, msg::VideoFrame{frameWith({}, 0)},
      msg::CameraFrame{frameWith({4}, 77)},
      msg::RequestKeyframe{}, msg::RequestKeyframe{-3.5},
      msg::DisplayInfo{{1, -1440, 0, 1440, 900, 2, std::nullopt, std::nullopt}},
      msg::DisplayInfo{{1, 0, 0, 1, 1, 1, "Studio", std::nullopt}},
      msg::DisplayInfo{{1, 0, 0, 1, 1, 1, "Studio", "f00d"}},
      msg::DisplayInfo{{1, 0, 0, 1, 1, 1, std::nullopt, "f00d"}},
      msg::ViewportUpdate{1, 2, 3, 4, ViewportPanPhase::coasting},
      msg::StopStream{}, msg::StopStream{""}, msg::StopStream{"display asleep"},
      msg::StreamGeometry{1440, 900, 393, 852, 2880, 1800},
      msg::ViewportState{1, 2, 3, 4, 5, 6, ViewportNavigationMode::navigating, ViewportPanPhase::ended},
      msg::BackdropStill{42, 1440, 900, 720, 450, patterned(300, 9)},
      msg::BackdropApplied{42}, msg::BackdropUnchanged{43}, msg::ViewerState{true},
      msg::DisplayList{}, msg::DisplayList{{{1, "Built-in", 1512, 982, true, false}, {2, "", 1920, 1080, false, true}}},
      msg::SelectDisplay{0xFFFFFFFF}, msg::ViewportMode{ViewportMode::workstation},
      msg::ReceiverReport{1, 2, 3, 4}, msg::SetDataSaver{DataSaverMode::reduced},
      msg::SetCurtain{true}, msg::CurtainState{false},
      msg::FitScreenRequest{true, 1179, 2556, false}, msg::FitScreenState{true, "shaped"},
      msg::HostDisplayState{true}, msg::HostLockState{true},
      // Input.
      msg::PointerEvent{PointerPhase::rightClick, 3, 4, 0}, msg::PointerEvent{PointerPhase::drag, 3, 4, 99},
      msg::PasteText{"caf\xC3\xA9"}, msg::TypeText{""}, msg::PasteImage{patterned(64, 3)},
      msg::KeyEvent{TavrelKey::missionSpaceRight},
      msg::ScrollEvent{0.5, -0.5, 100, 200, ScrollGesturePhase::cancelled, ScrollMomentumPhase::ended, true, 123456},
      msg::HidKeyEvent{true, 0x2C, 0x100000}, msg::PointerRelative{-1, 1, 1, 2, 128 / 255.0, 0},
      msg::PointerRelative{-1, 1, 0, 0, 0, 5}, msg::GestureEvent{GestureKind::magnify, 1.25, ScrollGesturePhase::ended},
      msg::MediaKeyEvent{16, true, 0}, msg::TextInputFocus{true}, msg::SetLocalCursor{true},
      msg::LocalCursorState{true, false}, msg::CursorPosition{10.5, 20.25, 77},
      // Desks and added displays.
      msg::DeskScoped::wrap(2, msg::RequestBackdrop{}),
      msg::DeskScoped::wrap(1, msg::VideoFrame{frameWith({10}, 500)}),
      msg::DeskScoped::wrap(65535, msg::StopStream{}),
      msg::AddDisplay{{9, 3, 1280, 800, 2, true, std::nullopt}},
      msg::AddDisplay{{9, 3, 1280, 800, 2, true, AddDisplayRequest::Place{-1280, 100}}},
      msg::RemoveDisplay{3}, msg::ReshapeDisplay{3, 1024, 768},
      msg::ArrangeDisplays{}, msg::ArrangeDisplays{{{1, 0, 0}, {2, 1440, -200}}, 1},
      msg::MacDisplays{}, msg::MacDisplays{{{1, "A", 0, 0, 10, 20, 30, 40, 2, 3, 0x1D}}, Size{1440, 900}},
      msg::DisplayAnswer{{3, 2, 9, true, ""}}, msg::OpenDesk{{1, 7, 1179, 2556, 393, 852, 3, 1}},
      msg::CloseDesk{1}, msg::DeskState{{1, false, 7, "closed"}},
      // Session, handshake, pairing and trust.
      msg::UdpPort{50123}, msg::ClientCaps{capsHead()}, msg::ClientCaps{everyCapsField()},
      msg::AuthChallenge{patterned(32, 7)},
      msg::LanHello{"mac-id", patterned(32, 1), patterned(64, 2), std::nullopt},
      msg::LanHello{"mac-id", patterned(32, 1), patterned(64, 2), "fp"},
      msg::LanSessionAccept{patterned(32, 3), patterned(64, 4)},
      msg::PairingHello{"phone", patterned(32, 5), "Anna\u2019s iPhone", std::nullopt},
      msg::PairingHello{"phone", patterned(32, 5), "Anna", "fp"},
      msg::PairingChallenge{"mac", patterned(32, 6), patterned(32, 7), patterned(64, 8)},
      msg::PairingComplete{"Studio"}, msg::PairingReject{"code mismatch"},
      msg::HostRelayInfo{}, msg::HostRelayInfo{{"https://relay.one", "https://relay.two"}},
      msg::ClientPushToken{"token", true}, msg::NotificationKey{patterned(32, 9)},
      msg::HostMacKind{}, msg::HostMacKind{HostMacKind::macBook, HostMacKind::macPro},
      msg::SetHostIdentity{"Desk", HostMacKindWrite::automatic()},
      msg::SetHostIdentity{"Desk", HostMacKindWrite::ofKind(HostMacKind::iMac)},
      msg::HostFeatures{HostFeatures(0xFFFF'0000'0000'1FFF)}, msg::SessionTrust{true},
      // Audio, microphone and camera.
      msg::SetAudio{true}, msg::AudioFormat{{0x61616365, 48000, 2, 480, 128000, patterned(6, 1)}},
      msg::AudioBundle{{4294967295u, 123456789, {patterned(200, 1), patterned(180, 2)}}},
      msg::AudioState{true, ""}, msg::SetMic{true}, msg::MicFormat{{0x61616365, 48000, 1, 480, 32000, {}}},
      msg::MicBundle{{1, 2, {}}}, msg::MicState{false, "denied"}, msg::SetHostMute{true},
      msg::HostMuteState{true, "muted"}, msg::SetCamera{true, false}, msg::CameraState{true, "1080p"},
      msg::CameraDemand{true},
      // File, clipboard, log, link probe.
      msg::ClipboardText{"copy \u2014 paste"},
      msg::FileOffer{transfer, "a.png", 1000, std::nullopt, FileOfferPurpose::userFile, std::nullopt},
      msg::FileOffer{transfer, "run.log", 1000, "public.log", FileOfferPurpose::sessionLog,
                     SessionLogPiece{SessionLogPiece::Encoding::lzfse, 100, 1100, patterned(32, 1)}},
      msg::FileChunk{transfer, 65536, patterned(100, 2)}, msg::FileEnd{transfer, {}},
      msg::FileEnd{transfer, patterned(32, 3)},
      msg::FileStatus{transfer, FileTransferState::receiving, 42, "ok"}, msg::LinkProbe{7, 123456},
      msg::SetLinkProbe{true}, msg::RequestSessionLogs{},
      msg::RequestSessionLogs{std::vector<SessionLogHolding>{{"a.log", 1}, {"b.log", 1ull << 40}}},
      msg::FileLaneGrant{4242, patterned(16, 4)},
      // App, menu, window and cursor.
      msg::HostAppList{{{"a", "A", 0}, {"b", "B", std::nullopt}, {"c", "C", 254}}, "a"},
      msg::HostAppList{{}, ""}, msg::RequestAppIcon{"com.x"}, msg::HostAppIcon{"com.x", patterned(300, 1)},
      msg::ActivateApp{"com.x", true}, msg::HostDockApps{apps(3)}, msg::HostRunningApps{apps(2)},
      msg::HostInstalledApps{apps(40)}, msg::WindowAction{1, "com.x", 0}, msg::WindowAction{20, "com.x", 7},
      msg::AppAction{3, "com.x"}, msg::FrontWindowDisplay{"com.x", 2}, msg::RequestMenuBar{"com.x"},
      msg::HostMenuBar{{"com.x", "X", {menuItem("File", 1, {menuItem("New", 0), HostMenuItem::separator(1)})}, ""}},
      msg::HostMenuBar{{"com.x", "X", menuChain(9), "deepest allowed"}},
      msg::PressMenuItem{"com.x", {1, 2}, {"File", "New"}}, msg::MenuItemState{"com.x", "New", "disabled"},
      msg::SetContextMenus{true}, msg::HostContextMenu{{5, "com.x", "X", {menuItem("Copy", 0)}}},
      msg::PressContextMenuItem{5, {0}, {"Copy"}}, msg::DismissContextMenu{5}, msg::ContextMenuClosed{5, "pressed"},
      msg::CursorShape{{1ull << 63, {-5, 300}, {32, 32}, 2, patterned(50, 1)}}, msg::RequestCursorShape{42},
  };
}

TEST(TavrelBinaryCodec, EveryBuiltKindRoundTrips) {
  std::set<TavrelMessageType> kinds;
  for (const auto& message : everyBuiltKind()) {
    SCOPED_TRACE(std::string(message.typeName()));
    kinds.insert(message.type());
    const Bytes bytes = TavrelBinaryCodec::encode(message);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], rawValue(message.type()));
    const auto decoded = TavrelBinaryCodec::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
    EXPECT_EQ(*decoded, message);
  }
  // Video, backdrop, viewport and display: 23 with the camera frame; input 14; desk 10;
  // payload-free 11; session 16; audio, microphone and camera 13; file 9; app 21.
  EXPECT_EQ(kinds.size(), 23u + 14u + 10u + 11u + 16u + 13u + 9u + 21u);
  EXPECT_EQ(kinds.size(), tavrelMessageTypeCount);
}

// Encoding behind room (a length prefix, a sealer's nonce) writes the same body after it and
// reserves the room asked for after it, whatever the buffer held before.
TEST(TavrelBinaryCodec, EncodingWithRoomWritesTheSameBody) {
  Bytes buffer(300, 0xEE);
  for (const auto& message : everyBuiltKind()) {
    SCOPED_TRACE(std::string(message.typeName()));
    const Bytes body = TavrelBinaryCodec::encode(message);
    TavrelBinaryCodec::encode(message, buffer, {.front = 17, .back = 16});
    ASSERT_EQ(buffer.size(), 17 + body.size());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 17, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), buffer.begin() + 17));
    EXPECT_GE(buffer.capacity(), buffer.size() + 16);
    EXPECT_EQ(TavrelBinaryCodec::encodeWithLengthPrefix(message), TavrelBinaryCodec::encodeWithLengthPrefix(body));
  }
}

TEST(TavrelBinaryCodec, DecodesEdgeCasesOfReceivedBytes) {
  using E = TavrelProtocolError;
  auto message = [](TavrelMessage m) { return WireResult<TavrelMessage>(std::move(m)); };
  auto error = [](E e) { return WireResult<TavrelMessage>(std::unexpected(e)); };
  const Bytes twoDoubles = wire(f64(1), f64(2));
  struct Case {
    const char* name;
    Bytes input;
    WireResult<TavrelMessage> expected;
  };
  const Case cases[] = {
      {"empty input", {}, error(E::insufficientData())},
      {"code 0x00", hexBytes("00"), error(E::unsupportedMessageType(0x00))},
      {"unassigned code 0x29", hexBytes("29"), error(E::unsupportedMessageType(0x29))},
      {"unassigned code 0x82", hexBytes("82"), error(E::unsupportedMessageType(0x82))},
      {"unassigned code 0xFF", hexBytes("FF 00"), error(E::unsupportedMessageType(0xFF))},
      {"ping alone", hexBytes("05"), message(msg::Ping{})},
      {"ping with bytes after it", hexBytes("05 01 02 03"), message(msg::Ping{})},
      {"requestKeyframe with 4 stray bytes", hexBytes("08 01 02 03 04"), message(msg::RequestKeyframe{})},
      {"stopStream with an empty reason", hexBytes("15 00 00 00 00"), message(msg::StopStream{""})},
      {"text count 0xFFFFFFFF in a short input", hexBytes("14 FF FF FF FF 41"), error(E::insufficientData())},
      {"text that is not UTF-8", hexBytes("14 02 00 00 00 C3 28"), error(E::invalidString())},
      {"pointerEvent phase 0", wire(0x13, 0, twoDoubles), error(E::invalidPointerPhase())},
      {"pointerEvent phase 7", wire(0x13, 7, twoDoubles), error(E::invalidPointerPhase())},
      {"pointerEvent with 3 stray bytes", wire(0x13, 3, twoDoubles, 1, 2, 3),
       message(msg::PointerEvent{PointerPhase::click, 1, 2, 0})},
      {"keyEvent byte 6", hexBytes("18 06"), error(E::invalidMessageType())},
      {"scrollEvent phase 0", wire(0x1A, twoDoubles, twoDoubles, 0), error(E::invalidMessageType())},
      {"scrollEvent phase 5", wire(0x1A, twoDoubles, twoDoubles, 5), error(E::invalidMessageType())},
      {"scrollEvent ending after its phase", wire(0x1A, twoDoubles, twoDoubles, 2),
       message(msg::ScrollEvent{1, 2, 1, 2, ScrollGesturePhase::changed, ScrollMomentumPhase::none, false, 0})},
      {"scrollEvent momentum byte 7", wire(0x1A, twoDoubles, twoDoubles, 1, 7),
       message(msg::ScrollEvent{1, 2, 1, 2, ScrollGesturePhase::began, ScrollMomentumPhase::changed, false, 0})},
      {"gestureEvent kind 0 and phase 0", wire(0x35, 0, f64(2), 0),
       message(msg::GestureEvent{GestureKind::unknown, 2, ScrollGesturePhase::changed})},
      {"pointerRelative without its tail", wire(0x24, twoDoubles, 3),
       message(msg::PointerRelative{1, 2, 3, 0, 0.0, 0})},
      {"localCursorState without visible", hexBytes("6A 01"), message(msg::LocalCursorState{true, true})},
      {"fitScreenRequest cut after pixelHeight", wire(0x3E, 1, u32(2), u32(3)),
       message(msg::FitScreenRequest{true, 2, 3, true})},
      {"viewportUpdate phase 7", wire(0x12, twoDoubles, twoDoubles, 7),
       message(msg::ViewportUpdate{1, 2, 1, 2, ViewportPanPhase::moved})},
      {"viewportMode byte 2", hexBytes("22 02"), message(msg::ViewportMode{ViewportMode::peep})},
      {"setDataSaver byte 2", hexBytes("33 02"), message(msg::SetDataSaver{DataSaverMode::reduced})},
      {"viewportState mode 5", wire(0x19, twoDoubles, twoDoubles, twoDoubles, 5, 2),
       message(msg::ViewportState{1, 2, 1, 2, 1, 2, ViewportNavigationMode::settled, ViewportPanPhase::coasting})},
      {"displayInfo with an empty name", wire(0x11, u32(1), twoDoubles, twoDoubles, f64(2), str("")),
       message(msg::DisplayInfo{{1, 1, 2, 1, 2, 2, std::nullopt, std::nullopt}})},
      {"displayInfo with a name cut short", wire(0x11, u32(1), twoDoubles, twoDoubles, f64(2), 0x05, 0x00),
       error(E::insufficientData())},
      {"deskScoped with nothing inside", hexBytes("77 02 00"), error(E::invalidMessageType())},
      {"deskScoped inside deskScoped", hexBytes("77 02 00 77 03 00 1B"), error(E::invalidMessageType())},
      {"deskScoped passes on the inner error", wire(0x77, u16(2), 0x13, 7, twoDoubles),
       error(E::invalidPointerPhase())},
      {"deskScoped around an unassigned code", hexBytes("77 02 00 29"), error(E::unsupportedMessageType(0x29))},
      {"deskScoped cut inside its desk number", hexBytes("77 02"), error(E::insufficientData())},
      {"deskScoped keeps the inner tail defaults", hexBytes("77 05 00 6A 00"),
       message(msg::DeskScoped::wrap(5, msg::LocalCursorState{false, true}))},
      {"addDisplay announcing a place it does not carry", wire(0x78, u32(1), u16(2), twoDoubles, 3, 0x02),
       error(E::insufficientData())},
      {"addDisplay unknown flag bits are ignored", wire(0x78, u32(1), u16(2), twoDoubles, 3, 0xFF, twoDoubles),
       message(msg::AddDisplay{{1, 2, 1, 2, 3, true, AddDisplayRequest::Place{1, 2}}})},
      {"macDisplays with a shape under one point", wire(0x7C, u16(0), f64(0.5), f64(900)), message(msg::MacDisplays{})},
      {"macDisplays with a NaN shape", wire(0x7C, u16(0), f64(nan), f64(900)), message(msg::MacDisplays{})},
      {"macDisplays with 8 stray bytes", wire(0x7C, u16(0), f64(1440)), message(msg::MacDisplays{})},
      {"displayList announcing 65535 descriptors", hexBytes("20 FF FF"), error(E::insufficientData())},
      {"arrangeDisplays announcing 65535 placements", hexBytes("7B FF FF 01 00 00 00"), error(E::insufficientData())},
      {"macDisplays announcing 65535 entries", hexBytes("7C FF FF"), error(E::insufficientData())},
      {"video frame announcing 65535 parameter sets", wire(0x01, i32(1), i32(1), 1, twoDoubles, twoDoubles,
                                                            twoDoubles, f64(0), u16(0xFFFF), u32(1), 0xAA),
       error(E::insufficientData())},
      {"video frame data longer than the input", wire(0x01, i32(1), i32(1), 1, twoDoubles, twoDoubles, twoDoubles,
                                                       f64(0), u16(0), u32(0xFFFFFFFF), 0xAA),
       error(E::insufficientData())},
      {"cursorPosition without its required ack", wire(0x6D, twoDoubles), error(E::insufficientData())},
      // clientCaps: placeholders read back as present defaults, odd values as absent.
      {"clientCaps placeholders up to deviceKind",
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0), str(""), str(""), 0, 0, 0, u32(0), u32(0), 0, 0, 0, 2),
       message(msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.p2pEndpointID = "";
         caps.viewportMode = ViewportMode::peep;
         caps.dataSaverMode = DataSaverMode::standard;
         caps.backdropFormats = BackdropFormats(0);
         caps.prefersCurtain = caps.audioAsk = caps.micAsk = caps.muteAsk = false;
         caps.deviceKind = ClientDeviceKind::iPad;
         return caps;
       }()})},
      {"clientCaps ending after nativeScale", capsHeadBytes(), message(msg::ClientCaps{capsHead()})},
      {"clientCaps with a 31-byte ephemeral key drops the pair",
       wire(capsHeadBytes(), str("p"), u32(0), 1, blob(patterned(31, 1)), blob(patterned(64, 2))),
       message(msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.p2pEndpointID = "p";
         caps.viewportMode = ViewportMode::workstation;
         return caps;
       }()})},
      {"clientCaps odd bytes: viewport 7, data saver 9, fit 1 by 1000, device kind 5",
       wire(capsHeadBytes(), str(""), u32(0), 7, u32(0), u32(0), str(""), str(""), 9, 0x80, 2, u32(1), u32(1000), 0, 0, 0,
            5),
       message(msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.p2pEndpointID = "";
         caps.dataSaverMode = DataSaverMode::reduced;
         caps.backdropFormats = BackdropFormats(0x80);
         caps.prefersCurtain = true;
         caps.audioAsk = caps.micAsk = caps.muteAsk = false;
         return caps;
       }()})},
      {"clientCaps fit-screen ask of 2 by 2 is kept",
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0), str(""), str(""), 0, 0, 0, u32(2), u32(2)),
       message(msg::ClientCaps{[] {
         auto caps = capsHead();
         caps.p2pEndpointID = "";
         caps.viewportMode = ViewportMode::peep;
         caps.dataSaverMode = DataSaverMode::standard;
         caps.backdropFormats = BackdropFormats(0);
         caps.prefersCurtain = false;
         caps.fitScreenAsk = ClientCapabilities::FitScreenAsk{2, 2};
         return caps;
       }()})},
      {"clientCaps with 4 bytes where features begins",
       wire(capsHeadBytes(), str(""), u32(0), 0, u32(0), u32(0), str(""), str(""), 0, 0, 0, u32(0), u32(0), 0, 0, 0, 0,
            0, u32(0x0C)),
       error(E::insufficientData())},
      {"clientCaps with the ephemeral key but not its signature",
       wire(capsHeadBytes(), str(""), u32(0), 0, blob(patterned(32, 1))), error(E::insufficientData())},
      // Other session messages.
      {"lanHello with an empty fingerprint", wire(0x28, str("m"), blob(patterned(32, 1)), u32(0), str("")),
       message(msg::LanHello{"m", patterned(32, 1), {}, std::nullopt})},
      {"pairingHello with a fingerprint", wire(0x2D, str("p"), u32(0), str("Anna"), str("fp")),
       message(msg::PairingHello{"p", {}, "Anna", "fp"})},
      {"clientPushToken without isProduction", wire(0x5A, str("t")), message(msg::ClientPushToken{"t", false})},
      {"hostMacKind bytes 0 and 6", hexBytes("5D 00 06"), message(msg::HostMacKind{})},
      {"setHostIdentity byte 200 is omit", wire(0x5E, str("n"), 200),
       message(msg::SetHostIdentity{"n", HostMacKindWrite::omit()})},
      {"setHostIdentity byte 0 is automatic", wire(0x5E, str("n"), 0),
       message(msg::SetHostIdentity{"n", HostMacKindWrite::automatic()})},
      {"hostRelayInfo announcing 255 URLs", hexBytes("53 FF"), error(E::insufficientData())},
      // Audio, microphone and camera.
      {"setCamera without userInitiated", hexBytes("4E 01"), message(msg::SetCamera{true, true})},
      {"audioBundle packet shorter than its length", wire(0x42, u32(1), u64(2), 1, u16(3), 0xAA, 0xBB),
       error(E::insufficientData())},
      {"audioBundle announcing 255 packets", wire(0x42, u32(1), u64(2), 255), error(E::insufficientData())},
      // File, clipboard, log.
      {"fileOffer cut after its type identifier",
       wire(0x37, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), str("f"), u64(1), str("")),
       message(msg::FileOffer{transfer, "f", 1, std::nullopt, FileOfferPurpose::userFile, std::nullopt})},
      {"fileOffer purpose 9 and piece encoding 2",
       wire(0x37, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), str("f"), u64(1), str("t"), 9, 2, u64(3),
            u64(4), u32(0)),
       message(msg::FileOffer{transfer, "f", 1, "t", FileOfferPurpose::userFile,
                              SessionLogPiece{std::nullopt, 3, 4, {}}})},
      {"fileStatus state 0 is failed",
       wire(0x3A, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), 0, u64(5), str("")),
       message(msg::FileStatus{transfer, FileTransferState::failed, 5, ""})},
      {"fileStatus state 3 is completed",
       wire(0x3A, blob(Bytes(transfer.bytes.begin(), transfer.bytes.end())), 3, u64(5), str("")),
       message(msg::FileStatus{transfer, FileTransferState::completed, 5, ""})},
      {"fileChunk with a 15-byte identifier", wire(0x38, blob(patterned(15, 1)), u64(0), u32(0)),
       error(E::insufficientData())},
      {"requestSessionLogs with one byte", hexBytes("68 00"), error(E::insufficientData())},
      {"requestSessionLogs announcing 65535 holdings", hexBytes("68 FF FF"), error(E::insufficientData())},
      // Apps, windows and menus.
      {"hostAppList ending after its entries has no ranks", wire(0x55, str(""), 2, str("a"), str("A"), str("b"), str("B")),
       message(msg::HostAppList{{{"a", "A", std::nullopt}, {"b", "B", std::nullopt}}, ""})},
      {"hostAppList with a rank column cut short",
       wire(0x55, str(""), 2, str("a"), str("A"), str("b"), str("B"), 0x01), error(E::insufficientData())},
      {"hostAppList without entries ignores what follows", wire(0x55, str("f"), 0, 0x01),
       message(msg::HostAppList{{}, "f"})},
      {"hostInstalledApps announcing 65535 entries", hexBytes("76 FF FF"), error(E::insufficientData())},
      {"activateApp without allowLaunch", wire(0x58, str("a")), message(msg::ActivateApp{"a", false})},
      {"windowAction with only its action", hexBytes("6F 02"), message(msg::WindowAction{2, "", 0})},
      {"windowAction with 3 stray bytes after the bundle id", wire(0x6F, 2, str("a"), 1, 2, 3),
       message(msg::WindowAction{2, "a", 0})},
      {"pressMenuItem takes the count as given", wire(0x61, str("a"), 10, [] {
         Bytes pairs;
         for (int i = 0; i < 10; ++i) pairs = wire(pairs, u16(static_cast<std::uint16_t>(i)), str("t"));
         return pairs;
       }()),
       message(msg::PressMenuItem{"a", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<std::string>(10, "t")})},
      {"pressContextMenuItem announcing 255 pairs", wire(0x65, u32(1), 255), error(E::insufficientData())},
      {"menu list claiming more items than the budget", wire(0x60, str(""), str(""), str(""), u16(4001)),
       error(E::invalidMessageType())},
      {"menu list claiming the whole budget without the bytes", wire(0x64, u32(1), str(""), str(""), u16(4000)),
       error(E::insufficientData())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = TavrelBinaryCodec::decode(c.input);
    EXPECT_TRUE(decoded == c.expected) << "got " << describe(decoded) << ", want " << describe(c.expected);
  }
}

TEST(TavrelBinaryCodec, PressureReadsBackAsBytesOverTwoFiftyFive) {
  const auto decoded = TavrelBinaryCodec::decode(TavrelBinaryCodec::encode(msg::PointerRelative{0, 0, 0, 0, 0.5, 0}));
  EXPECT_EQ(decoded->getIf<msg::PointerRelative>()->pressure, 128 / 255.0);
}

TEST(TavrelBinaryCodec, ReceivedFramePictureIsASliceOfTheInput) {
  const VideoFrameData frame = frameWith({20, 8}, 1000);
  const ByteBuffer input(TavrelBinaryCodec::encode(msg::VideoFrame{frame}));
  const auto decoded = TavrelBinaryCodec::decode(input);
  ASSERT_TRUE(decoded.has_value());
  const auto& picture = decoded->getIf<msg::VideoFrame>()->frame.bufferData;
  EXPECT_EQ(picture.data(), input.data() + input.size() - 1000);
  EXPECT_EQ(decoded->getIf<msg::VideoFrame>()->frame, frame);

  // Inside a desk wrapper too.
  const ByteBuffer deskInput(TavrelBinaryCodec::encodeDeskVideoFrame(frame, 4, std::nullopt));
  const auto deskDecoded = TavrelBinaryCodec::decode(deskInput);
  ASSERT_TRUE(deskDecoded.has_value());
  const auto& inner = deskDecoded->getIf<msg::DeskScoped>()->inner();
  EXPECT_EQ(inner.getIf<msg::VideoFrame>()->frame.bufferData.data(), deskInput.data() + deskInput.size() - 1000);
}

TEST(TavrelBinaryCodec, FastPathsMatchThePlainEncoding) {
  const VideoFrameData frame = frameWith({20, 8}, 1000);
  const Bytes plain = TavrelBinaryCodec::encode(msg::VideoFrame{frame});
  const Bytes camera = TavrelBinaryCodec::encode(msg::CameraFrame{frame});
  const Bytes desk = TavrelBinaryCodec::encode(msg::DeskScoped::wrap(7, msg::VideoFrame{frame}));

  EXPECT_EQ(TavrelBinaryCodec::encodeVideoFrame(frame, std::nullopt, TavrelMessageType::videoFrame), plain);
  EXPECT_EQ(TavrelBinaryCodec::encodeVideoFrame(frame, std::nullopt, TavrelMessageType::cameraFrame), camera);
  EXPECT_EQ(TavrelBinaryCodec::encodeDeskVideoFrame(frame, 7, std::nullopt), desk);
  EXPECT_EQ(Bytes(desk.begin(), desk.begin() + 4), hexBytes("77 07 00 01"));

  Bytes prefixed = TavrelBinaryCodec::encodeVideoFrame(frame, std::uint8_t{0xC2}, TavrelMessageType::videoFrame);
  EXPECT_EQ(prefixed[0], 0xC2);
  EXPECT_EQ(Bytes(prefixed.begin() + 1, prefixed.end()), plain);
  prefixed = TavrelBinaryCodec::encodeDeskVideoFrame(frame, 7, std::uint8_t{0xC3});
  EXPECT_EQ(prefixed[0], 0xC3);
  EXPECT_EQ(Bytes(prefixed.begin() + 1, prefixed.end()), desk);

  // The head and the picture after it are the whole message, with and without a desk.
  for (const auto& [deskID, whole] : {std::pair{std::optional<std::uint16_t>(), plain}, std::pair{
                                          std::optional<std::uint16_t>(7), desk}}) {
    Bytes joined;
    TavrelBinaryCodec::encodeVideoFrameHead(frame, deskID, joined);
    joined.insert(joined.end(), frame.bufferData.view().begin(), frame.bufferData.view().end());
    EXPECT_EQ(joined, whole) << (deskID ? "desk" : "no desk");

    Bytes prefixedHead;
    TavrelBinaryCodec::encodeVideoFrameHead(frame, deskID, std::uint8_t{0xC4}, prefixedHead);
    prefixedHead.insert(prefixedHead.end(), frame.bufferData.view().begin(), frame.bufferData.view().end());
    Bytes expected{0xC4};
    expected.insert(expected.end(), whole.begin(), whole.end());
    EXPECT_EQ(prefixedHead, expected) << (deskID ? "prefixed desk" : "prefixed, no desk");
  }
}

TEST(TavrelBinaryCodec, EncodingIntoARecycledBufferGivesThePlainBytes) {
  const VideoFrameData big = frameWith({20, 8}, 100'000);
  const VideoFrameData small = frameWith({}, 300);
  const TavrelMessage messages[] = {
      msg::VideoFrame{small},
      msg::CameraFrame{small},
      msg::DeskScoped::wrap(3, msg::VideoFrame{small}),
      msg::PointerEvent{PointerPhase::move, 1, 2, 3},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(std::string(message.typeName()));
    Bytes buffer = TavrelBinaryCodec::encode(msg::VideoFrame{big});
    const auto* storage = buffer.data();
    TavrelBinaryCodec::encode(message, buffer);
    EXPECT_EQ(buffer, TavrelBinaryCodec::encode(message));
    // Frames reuse the storage of the earlier, larger frame.
    if (!message.is<msg::PointerEvent>()) {
      EXPECT_EQ(buffer.data(), storage);
    }
  }

  Bytes buffer = TavrelBinaryCodec::encode(msg::VideoFrame{big});
  const auto* storage = buffer.data();
  TavrelBinaryCodec::encodeDeskVideoFrame(small, 3, std::uint8_t{1}, buffer);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer, TavrelBinaryCodec::encodeDeskVideoFrame(small, 3, std::uint8_t{1}));
}

// The count of a display list is cut to what a u16 holds; exactly that many descriptors
// follow, so the receiver reads a consistent (shorter) list.
TEST(TavrelBinaryCodec, DisplayListLongerThanItsCountArrivesCut) {
  msg::DisplayList list;
  for (std::uint32_t i = 0; i < 65'536 + 2; ++i) list.displays.push_back({i, "D", 1, 1, false, false});
  const Bytes bytes = TavrelBinaryCodec::encode(list);
  EXPECT_EQ(bytes.size(), 1 + 2 + 65'535u * (4 + 5 + 8 + 8 + 1 + 1));
  const auto decoded = TavrelBinaryCodec::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  const auto& displays = decoded->getIf<msg::DisplayList>()->displays;
  ASSERT_EQ(displays.size(), 65'535u);
  EXPECT_EQ(displays.back().displayID, 65'534u);

  msg::ArrangeDisplays arrangement;
  arrangement.placements.resize(65'536);
  arrangement.mainDisplayID = 77;
  const auto arranged = TavrelBinaryCodec::decode(TavrelBinaryCodec::encode(arrangement));
  ASSERT_TRUE(arranged.has_value());
  EXPECT_EQ(arranged->getIf<msg::ArrangeDisplays>()->placements.size(), 65'535u);
  EXPECT_EQ(arranged->getIf<msg::ArrangeDisplays>()->mainDisplayID, 77u);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

using namespace tavrel::testing;

TavrelMessage roundTrip(const TavrelMessage& message) {
  const auto decoded = TavrelBinaryCodec::decode(TavrelBinaryCodec::encode(message));
  EXPECT_TRUE(decoded.has_value()) << decoded.error().description();
  return decoded.value_or(msg::Ping{});
}

TEST(TavrelBinaryCodec, AudioBundleIsCutToWhatItsCountsHold) {
  tavrel::AudioBundle bundle{1, 2, {}};
  for (int i = 0; i < 300; ++i) bundle.packets.push_back(patterned(3, static_cast<std::uint8_t>(i)));
  const Bytes bytes = TavrelBinaryCodec::encode(msg::AudioBundle{bundle});
  EXPECT_EQ(bytes.size(), 1 + 4 + 8 + 1 + 255u * (2 + 3));
  EXPECT_EQ(bytes[13], 255);
  const TavrelMessage decoded = roundTrip(msg::AudioBundle{bundle});
  const auto& packets = decoded.getIf<msg::AudioBundle>()->bundle.packets;
  ASSERT_EQ(packets.size(), 255u);
  EXPECT_EQ(packets.back(), bundle.packets[254]);

  const Bytes big = patterned(70'000, 9);
  const Bytes micBytes = TavrelBinaryCodec::encode(msg::MicBundle{{1, 2, {big, hexBytes("01")}}});
  EXPECT_EQ(hexString(ByteView(micBytes).subspan(13, 3)), "02 FF FF");
  EXPECT_EQ(Bytes(micBytes.begin() + 16, micBytes.begin() + 16 + 65'535), Bytes(big.begin(), big.begin() + 65'535));
  EXPECT_EQ(hexString(ByteView(micBytes).last(3)), "01 00 01");
  const TavrelMessage mic = roundTrip(msg::MicBundle{{1, 2, {big, hexBytes("01")}}});
  EXPECT_EQ(mic.getIf<msg::MicBundle>()->bundle.packets[0].size(), 65'535u);
}

TEST(TavrelBinaryCodec, ListsLongerThanTheirCountArriveCut) {
  msg::HostRelayInfo relays;
  for (int i = 0; i < 300; ++i) relays.urls.push_back("https://r" + std::to_string(i));
  const auto relaysBack = roundTrip(relays).getIf<msg::HostRelayInfo>()->urls;
  EXPECT_EQ(TavrelBinaryCodec::encode(relays)[1], 255);
  ASSERT_EQ(relaysBack.size(), 255u);
  EXPECT_EQ(relaysBack.back(), "https://r254");

  EXPECT_EQ(roundTrip(msg::HostRunningApps{apps(256)}).getIf<msg::HostRunningApps>()->apps, apps(255));
  EXPECT_EQ(roundTrip(msg::HostDockApps{apps(300)}).getIf<msg::HostDockApps>()->apps, apps(255));
  EXPECT_EQ(roundTrip(msg::HostInstalledApps{apps(5000)}).getIf<msg::HostInstalledApps>()->apps, apps(4000));

  // The rank column follows the cut list.
  auto ranked = apps(300);
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].recencyRank = static_cast<std::uint8_t>(i % 200);
  const auto rankedBack = roundTrip(msg::HostAppList{ranked, "f"}).getIf<msg::HostAppList>()->apps;
  ASSERT_EQ(rankedBack.size(), 255u);
  EXPECT_EQ(rankedBack[254].recencyRank, 54);

  const std::vector<std::uint16_t> path{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<std::string> titles(12, "t");
  const auto press = *roundTrip(msg::PressMenuItem{"a", path, titles}).getIf<msg::PressMenuItem>();
  EXPECT_EQ(press.path, std::vector<std::uint16_t>(path.begin(), path.begin() + 9));
  EXPECT_EQ(press.titles.size(), 9u);
  const auto context = *roundTrip(msg::PressContextMenuItem{1, path, titles}).getIf<msg::PressContextMenuItem>();
  EXPECT_EQ(context.path.size(), 9u);
}

// A writer never sends more than 4000 installed apps, but a reader takes what it is given.
TEST(TavrelBinaryCodec, InstalledAppsCountAboveTheCapIsReadInFull) {
  Bytes bytes = wire(0x76, u16(4001));
  for (const auto& app : apps(4001)) bytes = wire(bytes, str(app.bundleID), str(app.name));
  const auto decoded = TavrelBinaryCodec::decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(decoded->getIf<msg::HostInstalledApps>()->apps, apps(4001));
}

TEST(TavrelBinaryCodec, MenuTreesKeepToTheirBudgetAndDepth) {
  // Ten nested levels: the list at depth 9 goes out empty.
  auto cut = menuChain(9);
  const TavrelMessage deep = roundTrip(msg::HostMenuBar{{"b", "B", menuChain(10), ""}});
  EXPECT_EQ(deep.getIf<msg::HostMenuBar>()->menuBar.menus, cut);

  // 5000 items in one list: the first 4000 go out.
  std::vector<HostMenuItem> many;
  for (int i = 0; i < 5000; ++i) many.push_back(menuItem("i", static_cast<std::uint16_t>(i)));
  const TavrelMessage wide = roundTrip(msg::HostContextMenu{{1, "b", "B", many}});
  const auto& items = wide.getIf<msg::HostContextMenu>()->menu.items;
  EXPECT_EQ(items, std::vector<HostMenuItem>(many.begin(), many.begin() + 4000));

  // The budget is shared by the whole tree: after 3999 top items one more fits, in the first
  // children list met depth first; every later list is empty.
  std::vector<HostMenuItem> top;
  for (int i = 0; i < 3999; ++i) {
    top.push_back(menuItem("m", static_cast<std::uint16_t>(i), {menuItem("c", 0, {menuItem("g", 0)}), menuItem("d", 1)}));
  }
  const auto shared = roundTrip(msg::HostMenuBar{{"b", "B", top, ""}}).getIf<msg::HostMenuBar>()->menuBar;
  ASSERT_EQ(shared.menus.size(), 3999u);
  EXPECT_EQ(shared.menus[0].children, std::vector<HostMenuItem>{menuItem("c", 0)});
  EXPECT_EQ(shared.itemCount(), 4000);
}

TEST(TavrelBinaryCodec, ReceivedMenuTreeWithAnItemAtDepthNineIsRefused) {
  // `levels` nested lists of one item each, then the empty children list of the deepest item.
  auto chainBytes = [](int levels) {
    Bytes bytes = wire(0x60, str("b"), str("B"), str(""));
    for (int depth = 0; depth < levels; ++depth) bytes = wire(bytes, u16(1), menuItemFields(0, "x"));
    return wire(bytes, u16(0));
  };
  EXPECT_TRUE(TavrelBinaryCodec::decode(chainBytes(9)).has_value());
  EXPECT_EQ(TavrelBinaryCodec::decode(chainBytes(10)).error(), TavrelProtocolError::invalidMessageType());
  // Far deeper input fails at the same place, without recursing further.
  EXPECT_EQ(TavrelBinaryCodec::decode(chainBytes(3000)).error(), TavrelProtocolError::invalidMessageType());
}

}  // namespace
}  // namespace tavrel
