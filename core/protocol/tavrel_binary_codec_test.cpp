#include "core/protocol/tavrel_binary_codec.h"

#include <gtest/gtest.h>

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
  // payload-free 11.
  EXPECT_EQ(kinds.size(), 23u + 14u + 10u + 11u);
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
      // Until their payload codec exists these kinds are refused like unknown codes.
      {"a kind whose payload is not built yet", hexBytes("10 00"), error(E::unsupportedMessageType(0x10))},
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
