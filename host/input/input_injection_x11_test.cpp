// Injected input through the real X11 backend, received by a window on the test's own Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/manual_scheduler.h"
#include "host/input/input_injection_service.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/input_backends.h"
#include "tests/support/missing_part.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using Kind = testing::X11TestWindow::Kind;
using Events = std::vector<testing::X11TestWindow::Event>;

std::size_t countOf(const Events& events, Kind kind, unsigned button = 0) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.kind == kind && (button == 0 || e.button == button);
  }));
}

// The X screen (1280 x 800) seen as two displays side by side.
class InputInjectionX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = testing::XvfbServer::start();
    if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    window = testing::X11TestWindow::make(xvfb->displayName());
    ASSERT_TRUE(window);
    backends = makeInputBackends(InputBackendKind::x11, scheduler, xvfb->displayName());
    ASSERT_TRUE(backends.poster->source().has_value());
    service = InputInjectionService::make({*injectQueue, *pasteQueue, scheduler, backends.poster, backends.settings,
                                           backends.layout, backends.pasteboard, displays, {}});
  }

  void TearDown() override {
    service.reset();
    injectQueue.reset();
    pasteQueue.reset();
  }

  void pointer(PointerPhase phase, DisplayID display, double x, double y) {
    const double arrived = service->noteArrival(false, phase == PointerPhase::move);
    service->handOffPointer([=, this](InputInjectionService& s) {
      s.injectPointer(client, phase, display, {}, 0, nullptr, arrived, x, y);
    });
    scheduler.advance(1);
  }

  std::optional<testing::XvfbServer> xvfb;
  std::unique_ptr<testing::X11TestWindow> window;
  ManualScheduler scheduler;
  std::unique_ptr<SerialExecutor> injectQueue = scheduler.makeQueue("quolm.tavrel.input.inject");
  std::unique_ptr<SerialExecutor> pasteQueue = scheduler.makeQueue("quolm.tavrel.input.paste");
  std::shared_ptr<SimDisplayRegistry> displays = std::make_shared<SimDisplayRegistry>(std::vector<DisplayRecord>{
      SimDisplayRegistry::makeRecord(1, "Left", {0, 0, 640, 800}),
      SimDisplayRegistry::makeRecord(2, "Right", {640, 0, 640, 800})});
  InputBackends backends;
  std::shared_ptr<InputInjectionService> service;
  HostClientID client{Uuid::random()};
};

TEST_F(InputInjectionX11Test, MovesLandWhereTheDisplaysPutTheLocalPoint) {
  pointer(PointerPhase::move, 2, 100, 50);
  auto events = window->waitFor([](const Events& e) {
    return std::any_of(e.begin(), e.end(), [](const auto& m) { return m.kind == Kind::motion && m.rootX == 740; });
  });
  auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.kind == Kind::motion; });
  ASSERT_NE(last, events.rend());
  EXPECT_EQ(last->rootX, 740);
  EXPECT_EQ(last->rootY, 50);
  EXPECT_EQ(backends.poster->cursorLocation(), (InputPoint{740, 50}));
}

TEST_F(InputInjectionX11Test, AClickArrivesAsOnePressAndOneReleaseFromTheTaggedDevice) {
  pointer(PointerPhase::click, 1, 200, 300);
  // A move posted after the click arrives after anything the click produced.
  pointer(PointerPhase::move, 1, 611, 411);
  auto events = window->waitFor([](const Events& e) {
    return std::any_of(e.begin(), e.end(), [](const auto& m) { return m.kind == Kind::motion && m.rootX == 611; });
  });
  EXPECT_EQ(countOf(events, Kind::buttonPress, 1), 1u);
  EXPECT_EQ(countOf(events, Kind::buttonRelease, 1), 1u);
  auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::buttonPress; });
  EXPECT_EQ(press->rootX, 200);
  EXPECT_EQ(press->rootY, 300);
  auto tag = backends.poster->source();
  ASSERT_TRUE(tag.has_value());
  auto source = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.sourceDevice != 0; });
  ASSERT_NE(source, events.end());
  EXPECT_NE(std::find(tag->sourceDeviceIds.begin(), tag->sourceDeviceIds.end(), source->sourceDevice),
            tag->sourceDeviceIds.end())
      << "injected presses come from an XTEST device";
}

TEST_F(InputInjectionX11Test, TypedTextArrivesThroughTheLayout) {
  service->typeText("H\u00E9!", client);
  scheduler.advance(2);
  auto presses = [](const Events& e) {
    std::vector<unsigned long> keysyms;
    for (const auto& k : e) {
      if (k.kind == Kind::keyPress && k.keysym != 0xffe1 && k.keysym != 0xffe2) keysyms.push_back(k.keysym);
    }
    return keysyms;
  };
  auto events = window->waitFor([&](const Events& e) { return presses(e).size() >= 3; });
  EXPECT_EQ(presses(events), (std::vector<unsigned long>{'H', 0xE9, '!'}));
}

TEST_F(InputInjectionX11Test, AScrollArrivesAsWheelButtons) {
  auto scroll = [&](ScrollGesturePhase phase, double dy) {
    const double arrived = scheduler.now();
    service->dispatch([=, this](InputInjectionService& s) {
      s.injectScrollAt(client, 1, phase, ScrollMomentumPhase::none, true, 0, arrived, 0, dy, 320, 400);
    });
    scheduler.advance(0.1);
  };
  scroll(ScrollGesturePhase::began, 0);
  scroll(ScrollGesturePhase::changed, -100);  // down: two clicks of 40 pixels, 20 left over
  scroll(ScrollGesturePhase::changed, 90);    // up 90 with 20 down left over: one click up
  scroll(ScrollGesturePhase::ended, 0);
  pointer(PointerPhase::move, 1, 613, 413);  // arrives after every click of the scroll
  auto events = window->waitFor([](const Events& e) {
    return std::any_of(e.begin(), e.end(), [](const auto& m) { return m.kind == Kind::motion && m.rootX == 613; });
  });
  EXPECT_EQ(countOf(events, Kind::buttonPress, 5), 2u);
  EXPECT_EQ(countOf(events, Kind::buttonPress, 4), 1u);
}

TEST_F(InputInjectionX11Test, PasteDeliversTheTextAndPressesControlV) {
  service->pasteText("pasted on X", client);
  scheduler.advance(1);
  auto events = window->waitFor([](const Events& e) {
    return std::any_of(e.begin(), e.end(), [](const auto& k) { return k.kind == Kind::keyPress && k.keysym == 'v'; });
  });
  auto v = std::find_if(events.begin(), events.end(), [](const auto& k) { return k.kind == Kind::keyPress && k.keysym == 'v'; });
  ASSERT_NE(v, events.end());
  EXPECT_NE(v->state & 0x4u, 0u) << "under Control";
  EXPECT_EQ(window->readClipboard("UTF8_STRING"), "pasted on X");
  EXPECT_EQ(window->readClipboard("text/plain;charset=utf-8"), "pasted on X");
}

// The copy chord reaches the window in front; a program that copies files there makes the
// pasteboard's count move and name them.
TEST_F(InputInjectionX11Test, CopySelectionPressesControlCAndTheCopiedFilesAreRead) {
  testing::TempDir dir;
  std::ofstream(dir / "notes.txt") << "n";
  const auto before = backends.pasteboard->changeCount();
  std::optional<bool> posted;
  service->copySelection(client, [&](bool ok) { posted = ok; });
  scheduler.advance(1);
  EXPECT_EQ(posted, true);
  auto events = window->waitFor([](const Events& e) {
    return std::any_of(e.begin(), e.end(), [](const auto& k) { return k.kind == Kind::keyPress && k.keysym == 'c'; });
  });
  auto c = std::find_if(events.begin(), events.end(), [](const auto& k) { return k.kind == Kind::keyPress && k.keysym == 'c'; });
  ASSERT_NE(c, events.end());
  EXPECT_NE(c->state & 0x4u, 0u) << "under Control";

  // The window's program answers the chord by copying the selected file.
  auto fileManager = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(fileManager);
  ASSERT_TRUE(fileManager->copy({{"text/uri-list", "file://" + (dir / "notes.txt").string() + "\r\n"}}));
  ASSERT_TRUE(testing::waitUntil([&] { return backends.pasteboard->changeCount() > before; }));
  EXPECT_EQ(backends.pasteboard->readFileURLs(), std::vector<std::filesystem::path>{dir / "notes.txt"});
}

TEST_F(InputInjectionX11Test, LargeClipboardValuesGoInIncrPieces) {
  std::string big(300 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  backends.pasteboard->clearContents();
  ASSERT_TRUE(backends.pasteboard->setString(big));
  auto read = window->readClipboard("UTF8_STRING");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big) << "the pieces arrive whole and in order";
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  backends.pasteboard->clearContents();
  ASSERT_TRUE(backends.pasteboard->setData(png, Pasteboard::pngType));
  EXPECT_EQ(window->readClipboard("image/png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(window->readClipboard("UTF8_STRING"), std::nullopt) << "the text went with the clear";
}

TEST_F(InputInjectionX11Test, TheLayoutMapReadsTheServersKeyboard) {
  auto table = KeyboardLayoutMap::build(*backends.layout);
  EXPECT_EQ(table.at(u'a'), (KeyboardLayoutMap::Key{0, 0}));
  EXPECT_EQ(table.at(u'A'), (KeyboardLayoutMap::Key{0, 0x20000}));
  EXPECT_EQ(table.at(u'!'), (KeyboardLayoutMap::Key{18, 0x20000}));
  EXPECT_FALSE(table.contains(u'\u00E9'));
  EXPECT_TRUE(backends.layout->currentSourceID().has_value());
  EXPECT_GT(backends.settings->keyRepeatDelay(), 0);
  EXPECT_GT(backends.settings->keyRepeatInterval(), 0);
}

}  // namespace
}  // namespace tavrel
