#include "host/ui/setup/setup_windows.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "base/crypto/x25519.h"
#include "base/thread_pool.h"
#include "core/models/tavrel_pairing_payload.h"
#include "core/protocol/lan_session_crypto.h"
#include "host/ports/testing/neighbour_bench.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/ui/desktop_shell.h"
#include "host/ui/qt_window_presenter.h"
#include "host/ui/setup/desktop_setup_probe.h"
#include "host/ui/setup/media_setup_rows_model.h"
#include "host/ui/testing/shell_bench.h"
#include "platform/display/sim/sim_display_registry.h"
#include "platform/keys/sim/sim_key_monitors.h"
#include "platform/notifications/sim/sim_user_notifications.h"
#include "platform/storage/atomic_file.h"
#include "platform/storage/user_defaults.h"
#include "platform/urlopen/settings_opener.h"
#include "tests/support/missing_part.h"
#include "tests/support/qr_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::settleQt;
using testing::letWindowsPaint;
using testing::hasLine;

namespace fs = std::filesystem;


std::string valueOf(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

using testing::findItem;
using testing::windowTitled;

// A click in the middle of the named item, as a hand would.
void click(QQuickWindow& window, const char* name) {
  QQuickItem* item = findItem(window.contentItem(), name);
  ASSERT_NE(item, nullptr) << name;
  ASSERT_TRUE(item->isVisible()) << name;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
}

// A phone on the LAN that says hello with a fresh ephemeral key.
struct Phone {
  std::string endpointID = std::string(64, 'b');
  std::string name = "Ada's phone";
  crypto::X25519PrivateKey key = *crypto::X25519PrivateKey::generate();
  msg::PairingHello hello() const {
    auto pub = LANSessionCrypto::publicKeyBytes(key);
    return {endpointID, Bytes(pub.begin(), pub.end()), name, std::nullopt};
  }
};

// One X server, one application and one session service over faked neighbours for the suite.
class SetupWindowsX11 : public ::testing::Test {
 protected:
  using Suite = testing::ShellBench;
  static inline Suite* suite = nullptr;

  static void SetUpTestSuite() {
    suite = new Suite;
    suite->usePrivateFolders();
    // No session bus and no PipeWire of the suite's: the setup rows say so.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (suite->folder.path() / "no-bus").string()).c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("PIPEWIRE_REMOTE");
    suite->start();
    if (!suite->shell) return;
    detail::RunScope scope(&suite->shell->mainActor());
    suite->shell->show(suite->session, nullptr, {});
  }

  static void TearDownTestSuite() {
    suite->end();
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!suite->xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
    ASSERT_TRUE(suite->shell) << "the X server did not answer";
    scope_.emplace(&main());
    permissions().screenRecording = true;
    permissions().accessibility = true;
    session().isRunning.set(true);
  }

  void TearDown() override {
    if (!suite->shell) return;
    for (const char* id : {"tavrel", "arrangeDisplays"}) {
      if (presenter().isVisible(id)) {
        if (auto* window = windowTitled(id == std::string("tavrel") ? titleNow() : "Arrange Displays")) window->close();
      }
    }
    testing::runQtUntil([&] { return !presenter().isVisible("tavrel") && !presenter().isVisible("arrangeDisplays"); });
    session().closePairingWindow();
    scope_.reset();
  }

  static QString titleNow() { return QString::fromStdString(valueOf(texts(), "title")); }
  static std::vector<std::string> texts() { return suite->shell->setupWindows().addDeviceTexts(); }
  Executor& main() { return suite->shell->mainActor(); }
  HostSessionService& session() { return *suite->session; }
  testing::FakePermissionService& permissions() { return *suite->neighbours.permissions; }
  QtWindowPresenter& presenter() { return static_cast<QtWindowPresenter&>(*suite->shell->presenter()); }
  SetupWindows& setupWindows() { return suite->shell->setupWindows(); }

  QQuickWindow& openAddDevice() {
    presenter().openWindow("tavrel");
    EXPECT_TRUE(testing::runQtUntil([&] { return presenter().isVisible("tavrel") && windowTitled(titleNow()); }));
    return *windowTitled(titleNow());
  }

  fs::path savePicture(const std::string& id, const std::string& name) {
    letWindowsPaint();
    const auto png = presenter().imagePNG(id);
    EXPECT_FALSE(png.empty()) << name;
    const auto path = fs::current_path() / name;
    EXPECT_TRUE(AtomicFile::write(path, png, 0644)) << name;
    return path;
  }

  void armWithCode() {
    session().p2pTicket.set(std::string("ticket-of-this-host"));
    ASSERT_TRUE(session().armPairingWindow());
    session().refreshPairingPayload();
    ASSERT_TRUE(session().pairingPayloadString.get());
  }

 private:
  std::optional<detail::RunScope> scope_;
};

TEST_F(SetupWindowsX11, MissingPiecesShowTheSetupPaneUntilBothAreGranted) {
  permissions().screenRecording = false;
  permissions().accessibility = false;
  session().isRunning.set(false);
  openAddDevice();
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=setup") && hasLine(texts(), "checking=false"); }));
  const auto lines = texts();
  EXPECT_TRUE(hasLine(lines, "title=Set Up Tavrel"));
  // The suite's X server lets the display be reached; no PipeWire and no accessibility bus run.
  EXPECT_NE(valueOf(lines, "row").find("display|not granted|1.circle|"), std::string::npos);
  bool pipewireMissing = false;
  bool busMissing = false;
  for (const auto& line : lines) {
    pipewireMissing |= line.starts_with("row=pipewire|not granted|circle|") &&
                       line.find("systemctl --user start pipewire wireplumber") != std::string::npos;
    busMissing |=
        line.starts_with("row=accessibilityBus|not granted|") && line.find("at-spi2-core") != std::string::npos;
  }
  EXPECT_TRUE(pipewireMissing);
  EXPECT_TRUE(busMissing);
  savePicture("tavrel", "setup_add_device_permissions.png");

  // Granted while the window shows: the pane moves on by itself.
  permissions().screenRecording = true;
  ASSERT_TRUE(testing::runQtUntil([] { return valueOf(texts(), "setupDetail").starts_with("One more."); }));
  EXPECT_TRUE(hasLine(texts(), "pane=setup"));
  // Both granted while the window shows: it starts hosting, and the pane follows.
  permissions().accessibility = true;
  EXPECT_TRUE(testing::runQtUntil([&] { return session().isRunning.get(); }));
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=ready") && hasLine(texts(), "title=Add a Device"); }));
  savePicture("tavrel", "setup_add_device_ready.png");

  // Hosting not running with both granted: "Starting…", and the window starts nothing itself.
  session().isRunning.set(false);
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=starting"); }));
  savePicture("tavrel", "setup_add_device_starting.png");
  session().isRunning.set(true);
}

TEST_F(SetupWindowsX11, ThePairingCodeShowsAsAQrThatDecodesToThePayload) {
  auto& window = openAddDevice();
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=ready"); }));
  // No ticket yet: the pane waits for the code, then after 8 s says pairing by name works.
  session().p2pTicket.set(std::nullopt);
  click(window, "showCodeButton");
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=code"); }));
  // The window floats above the others while the pairing window is open.
  EXPECT_TRUE(testing::runQtUntil([&] { return window.flags().testFlag(Qt::WindowStaysOnTopHint); }));
  EXPECT_TRUE(hasLine(texts(), "codeText=Preparing the code…"));
  EXPECT_TRUE(hasLine(texts(), "countdown=Pairing ends in 3:00") ||
              hasLine(texts(), "countdown=Pairing ends in 2:59"));
  savePicture("tavrel", "setup_add_device_preparing.png");
  ASSERT_TRUE(
      testing::runQtUntil([] { return valueOf(texts(), "codeText").starts_with("This computer can’t reach Tavrel’s server"); }));
  savePicture("tavrel", "setup_add_device_code_slow.png");

  // The code arrives: the QR drawn in the window decodes to the pairing payload.
  session().p2pTicket.set(std::string("ticket-of-this-host"));
  session().refreshPairingPayload();
  const auto payload = session().pairingPayloadString.get();
  ASSERT_TRUE(payload);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "hasCode=true"); }));
  EXPECT_TRUE(valueOf(texts(), "codeText").starts_with("In Tavrel on your iPhone or iPad"));
  const auto picture = savePicture("tavrel", "setup_add_device_code.png");
  EXPECT_EQ(testing::readQRCode(picture), *payload);
  const auto parsed = TavrelPairingPayload::parse(testing::readQRCode(picture));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ticket, "ticket-of-this-host");

  // Copy: the button reads "Copied" and is off for 2 s, then comes back.
  click(window, "copyButton");
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "copied=true"); }));
  savePicture("tavrel", "setup_add_device_copied.png");
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "copied=false"); }));

  // Stop closes the pairing window.
  click(window, "stopButton");
  EXPECT_TRUE(testing::runQtUntil([&] { return !session().pairingEnrollmentActive.get() && hasLine(texts(), "pane=ready"); }));
  EXPECT_TRUE(testing::runQtUntil([&] { return !window.flags().testFlag(Qt::WindowStaysOnTopHint); }));
}

TEST_F(SetupWindowsX11, NearbyPairingShowsTheDigitsAndAcceptPairsIt) {
  auto& window = openAddDevice();
  armWithCode();
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=code"); }));
  auto id = suite->neighbours.lan->callbacks().allocateClientID();
  ASSERT_TRUE(id);
  suite->neighbours.lan->callbacks().onClientAdded(*id);
  settleQt();
  Phone phone;
  session().handlePairingHello(phone.hello(), *id);
  const auto prompt = session().pendingNearbyPairing.get();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(std::count_if(prompt->code.begin(), prompt->code.end(), [](char c) { return c >= '0' && c <= '9'; }), 6);
  ASSERT_TRUE(testing::runQtUntil([] { return !valueOf(texts(), "alertTitle").empty(); }));
  EXPECT_EQ(valueOf(texts(), "alertTitle"), "Ada's phone wants to pair");
  EXPECT_TRUE(valueOf(texts(), "alertMessage").starts_with("Code: " + prompt->code + "\n\nAccept only if"));
  savePicture("tavrel", "setup_add_device_confirmation.png");

  click(window, "acceptButton");
  const std::string banner = "Waiting for Ada's phone to confirm " + prompt->code + "…";
  ASSERT_TRUE(testing::runQtUntil([&] { return valueOf(texts(), "banner") == banner; }));
  savePicture("tavrel", "setup_add_device_waiting.png");

  session().handlePairingConfirm(*id);
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=paired"); }));
  EXPECT_TRUE(session().trustedPhones().isTrusted(phone.endpointID));
  EXPECT_TRUE(hasLine(texts(), "pairedName=Ada's phone"));
  savePicture("tavrel", "setup_add_device_paired.png");

  // Done closes the window; the next opening shows the ready pane, not the paired one.
  click(window, "doneButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !presenter().isVisible("tavrel"); }));
  EXPECT_EQ(session().lastEnrolledPhoneName.get(), std::nullopt);
  openAddDevice();
  EXPECT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "pane=ready"); }));
}

TEST_F(SetupWindowsX11, DeclineAndClosingTheWindowEndThePairing) {
  auto& window = openAddDevice();
  armWithCode();
  auto id = suite->neighbours.lan->callbacks().allocateClientID();
  ASSERT_TRUE(id);
  suite->neighbours.lan->callbacks().onClientAdded(*id);
  settleQt();
  session().handlePairingHello(Phone{}.hello(), *id);
  ASSERT_TRUE(testing::runQtUntil([] { return !valueOf(texts(), "alertTitle").empty(); }));
  click(window, "declineButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !session().pendingNearbyPairing.get(); }));
  EXPECT_TRUE(suite->neighbours.journal->count("lan.sendThenDrop " + id->shortID() + " pairingReject") >= 1);
  EXPECT_TRUE(session().pairingEnrollmentActive.get());

  // Closing the window closes the pairing window.
  window.close();
  EXPECT_TRUE(testing::runQtUntil([&] { return !session().pairingEnrollmentActive.get(); }));
}

TEST_F(SetupWindowsX11, ArrangeDisplaysMovesAnAddedDisplayAndDoneHandsItOver) {
  std::vector<MacDisplayEntry> displays(2);
  displays[0] = {.displayID = 1, .name = "Built-in", .x = 0, .y = 0, .width = 1920, .height = 1080,
                 .pixelWidth = 1920, .pixelHeight = 1080, .kindRaw = 0, .number = 0, .flags = 1};
  displays[1] = {.displayID = 2, .name = "Tavrel Display 1", .x = 1920, .y = 0, .width = 1280, .height = 800,
                 .pixelWidth = 1280, .pixelHeight = 800, .kindRaw = 1, .number = 1, .flags = 6};
  session().arrangeableDisplays.set(displays);
  ASSERT_TRUE(session().canArrangeDisplays());
  presenter().openWindow("arrangeDisplays");
  ASSERT_TRUE(testing::runQtUntil([] { return windowTitled("Arrange Displays") != nullptr; }));
  QQuickWindow& window = *windowTitled("Arrange Displays");
  letWindowsPaint();
  savePicture("arrangeDisplays", "setup_arrange_displays_open.png");

  // Drag the added display down by 30 canvas points, as a hand would.
  QQuickItem* tile = findItem(window.contentItem(), "tile-2");
  ASSERT_NE(tile, nullptr);
  const QPoint from = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint();
  QTest::mousePress(&window, Qt::LeftButton, {}, from);
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(&window, from + QPoint(0, 3 * step));
  QTest::mouseRelease(&window, Qt::LeftButton, {}, from + QPoint(0, 30));
  letWindowsPaint();
  savePicture("arrangeDisplays", "setup_arrange_displays_moved.png");

  const auto before = suite->neighbours.journal->count("capture.arrangeDisplaysAtThisMac");
  click(window, "doneButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !presenter().isVisible("arrangeDisplays"); }));
  const auto calls = suite->neighbours.journal->matching("capture.arrangeDisplaysAtThisMac");
  ASSERT_EQ(calls.size(), before + 1);
  // Moved straight down along the right edge of the main display, which stays main.
  EXPECT_TRUE(calls.back().starts_with("capture.arrangeDisplaysAtThisMac main=1 2@1920,")) << calls.back();
  EXPECT_NE(calls.back(), "capture.arrangeDisplaysAtThisMac main=1 2@1920,0");

  // Reopened, the working copy starts empty; Cancel hands nothing over.
  presenter().openWindow("arrangeDisplays");
  ASSERT_TRUE(testing::runQtUntil([] { return windowTitled("Arrange Displays") != nullptr; }));
  QQuickWindow& again = *windowTitled("Arrange Displays");
  letWindowsPaint();
  click(again, "cancelButton");
  ASSERT_TRUE(testing::runQtUntil([&] { return !presenter().isVisible("arrangeDisplays"); }));
  EXPECT_EQ(suite->neighbours.journal->count("capture.arrangeDisplaysAtThisMac"), before + 1);

  // Open, then the last added display goes: the window closes itself without handing over.
  presenter().openWindow("arrangeDisplays");
  ASSERT_TRUE(testing::runQtUntil([] { return windowTitled("Arrange Displays") != nullptr; }));
  session().arrangeableDisplays.set({displays[0]});
  EXPECT_TRUE(testing::runQtUntil([&] { return !presenter().isVisible("arrangeDisplays"); }));
  EXPECT_EQ(suite->neighbours.journal->count("capture.arrangeDisplaysAtThisMac"), before + 1);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The desktop check may hang on a server that does not answer: while it does, the window says
// it is checking and keeps answering; the check's result arrives when it ends.
TEST_F(SetupWindowsX11, TheDesktopCheckRunsAsideAndTheWindowAnswersMeanwhile) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // However the test ends, the held check ends with it.
  const std::shared_ptr<void> letGo(nullptr, [&release](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  std::atomic<int> started{0};
  setupWindows().setDesktopChecks([released, &started] {
    ++started;
    released.wait();
    return AddDeviceWindowModel::DesktopChecks{.displayReachable = true, .pipewire = true, .accessibilityBus = true};
  });
  permissions().screenRecording = false;
  session().isRunning.set(false);
  auto& window = openAddDevice();
  ASSERT_TRUE(testing::runQtUntil([&] { return started.load() == 1 && hasLine(texts(), "checking=true"); }));

  // The check is held: the main actor still runs what is posted to it, and the window paints
  // and takes a click.
  bool ran = false;
  main().post([&] { ran = true; });
  EXPECT_TRUE(testing::runQtUntil([&] { return ran; }));
  savePicture("tavrel", "setup_add_device_checking.png");
  permissions().screenRecording = true;
  click(window, "checking");  // a click on the label changes nothing, but must be taken
  EXPECT_TRUE(hasLine(texts(), "checking=true"));

  release.set_value();
  ASSERT_TRUE(testing::runQtUntil([] { return hasLine(texts(), "checking=false"); }));
  bool pipewireGranted = false;
  for (const auto& line : texts()) pipewireGranted |= line.starts_with("row=pipewire|granted|");
  EXPECT_TRUE(pipewireGranted);
  EXPECT_EQ(started.load(), 1);
  setupWindows().setDesktopChecks([display = suite->xvfb->displayName()] { return DesktopSetupProbe::probe(display); });
  session().isRunning.set(true);
}

// The Mac Sound, Camera and Microphone rows read the media services, and their switches write
// through them: a microphone turned off is taken from the device that feeds it.
TEST_F(SetupWindowsX11, SoundCameraAndMicrophoneRowsSwitchThroughTheMediaServices) {
  auto& bench = suite->neighbours;
  bench.audio->capturable = true;
  bench.micService->present = true;
  bench.micService->allowed = true;
  bench.cameraService->deviceID = 7;
  bench.cameraService->allowed.reset();
  const HostClientID phone{Uuid::random()};
  bench.micService->currentOwner = phone;

  // Settings opens at General; its Sound and Camera tab shows the rows.
  suite->shell->presenter()->openSettings(HostWindowPresenter::SettingsTab::general);
  ASSERT_TRUE(testing::runQtUntil([&] { return windowTitled("Tavrel Settings") != nullptr; }));
  auto* settings = windowTitled("Tavrel Settings");
  letWindowsPaint();
  click(*settings, "soundAndCameraTab");
  const auto media = [&] { return setupWindows().mediaTexts(); };
  ASSERT_TRUE(testing::runQtUntil([&] {
    return hasLine(media(), "macSound|0|1|Your device turns it on, in its Controls panel.|") &&
           hasLine(media(), "camera|1|1|Apps on this computer can pick Tavrel Camera.|") &&
           hasLine(media(), "microphone|1|1|Apps on this computer can pick Tavrel Microphone.|");
  }));
  savePicture(QtWindowPresenter::kSettingsID, "setup_sound_camera_on.png");

  // Turned off by a hand: the service is told, and the owner's microphone is stopped.
  bench.journal->clear();
  click(*settings, "microphoneSwitch");
  ASSERT_TRUE(testing::runQtUntil([&] { return bench.journal->count("handlers.micOwnerChanged") == 1; }));
  EXPECT_EQ(bench.journal->count("mic.setAllowed 0"), 1u);
  EXPECT_FALSE(bench.micService->currentOwner);
  EXPECT_TRUE(hasLine(media(), "microphone|0|1|Set up and ready.|"));

  // Camera off and on again: each change is stored by the service and told to the session.
  setupWindows().press("setCameraAllowed", false);
  EXPECT_TRUE(testing::runQtUntil([&] { return bench.journal->count("handlers.cameraAllowedChanged 0") == 1; }));
  EXPECT_TRUE(hasLine(media(), "camera|0|1|Set up and ready.|"));
  setupWindows().press("setCameraAllowed", true);
  EXPECT_TRUE(testing::runQtUntil([&] { return bench.journal->count("handlers.cameraAllowedChanged 1") == 1; }));

  // Gone devices: turning a switch on is refused with the reason, the settings unchanged.
  bench.micService->present = false;
  bench.cameraService->authorized = false;
  bench.audio->capturable = false;
  setupWindows().press("setMicAllowed", true);
  setupWindows().press("setCameraAllowed", false);
  setupWindows().press("setCameraAllowed", true);
  EXPECT_EQ(bench.journal->count("mic.setAllowed 1"), 0u);
  EXPECT_EQ(bench.cameraService->allowed, std::optional<bool>(false));
  const auto lines = media();
  EXPECT_TRUE(hasLine(lines, "macSound|0|0|Needs PipeWire · not running for this user.|"));
  EXPECT_TRUE(hasLine(lines, "microphone|0|0|Set up, but this computer’s PipeWire isn’t showing it yet. Turn "
                             "Microphone on to try again, or restart PipeWire if it keeps happening.|" +
                                 std::string(MediaSetupRowsModel::kMicNotPublished)));
  EXPECT_TRUE(hasLine(lines, "camera|0|0|Set up, but this computer’s PipeWire isn’t showing it to Tavrel yet. Turn "
                             "Camera on to check again.|" + std::string(MediaSetupRowsModel::kCameraNeedsAccess)));
  savePicture(QtWindowPresenter::kSettingsID, "setup_sound_camera_missing.png");
  settings->close();
  bench.cameraService->authorized = true;
}

}  // namespace
}  // namespace tavrel
