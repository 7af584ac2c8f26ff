#include "platform/power/linux/linux_power_management.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bus_stand_in.h"
#include "tests/support/missing_part.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace tavrel {
namespace {

using testing::BusStandIn;

// logind's inhibitors as its stand-in hands them out: the holder gets one end of a pipe, the
// stand-in keeps the other and sees the holder let go when that end reads as closed.
struct Inhibitors {
  struct Entry {
    std::string what, who, why, mode;
    int watch = -1;
  };
  std::mutex mutex;
  std::vector<Entry> taken;

  ~Inhibitors() {
    for (const auto& entry : taken) ::close(entry.watch);
  }

  int inhibit(sd_bus_message* call) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return -errno;
    {
      // Recorded before the holder can see the answer.
      std::lock_guard lock(mutex);
      taken.push_back({what, who, why, mode, ends[0]});
    }
    const int sent = sd_bus_reply_method_return(call, "h", ends[1]);
    ::close(ends[1]);
    return sent;
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return taken.size();
  }
  Entry entry(std::size_t index) {
    std::lock_guard lock(mutex);
    return taken.at(index);
  }
  // Whether the holder let go, waiting up to `milliseconds` for it (the last copy of its end may
  // still be in a message on its way to being freed).
  bool released(std::size_t index, int milliseconds = 5000) {
    pollfd fd{entry(index).watch, POLLIN, 0};
    return ::poll(&fd, 1, milliseconds) == 1 && (fd.revents & (POLLHUP | POLLIN));
  }
  bool held(std::size_t index) { return !released(index, 0); }
};

// The session bus the manager is given is the private system bus, where no screen saver runs:
// never the desktop's own.
class LinuxPowerManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::PrivateSystemBus::start(folder.path());
    if (!bus) TAVREL_MISSING_PART() << bus.error();
    systemBus.emplace(std::move(*bus));
    services = BusStandIn::connect(systemBus->address());
    ASSERT_TRUE(services);
  }
  void serveLogind() {
    ASSERT_TRUE(services->own("org.freedesktop.login1"));
    services->addMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
                        [this](sd_bus_message* call) { return inhibitors.inhibit(call); });
  }

  testing::TempDir folder;
  std::optional<testing::PrivateSystemBus> systemBus;
  std::unique_ptr<BusStandIn> services;
  Inhibitors inhibitors;
};

TEST_F(LinuxPowerManagementTest, InhibitorsAreTakenFromLogindAndLetGoWithTheHold) {
  serveLogind();
  auto power = LinuxPowerManagement::make({.systemBusAddress = systemBus->address(), .sessionBusAddress = systemBus->address()});
  auto hold = power->keepAwake("Tavrel — a device is watching this screen");
  ASSERT_TRUE(hold) << hold.error().detail;
  ASSERT_EQ(inhibitors.count(), 1u);
  const auto entry = inhibitors.entry(0);
  EXPECT_EQ(entry.what, "sleep:idle");
  EXPECT_EQ(entry.who, "Tavrel");
  EXPECT_EQ(entry.why, "Tavrel — a device is watching this screen");
  EXPECT_EQ(entry.mode, "block");
  EXPECT_TRUE(inhibitors.held(0));
  hold->reset();
  EXPECT_TRUE(inhibitors.released(0));

  // A dial is held until the next one is in place.
  ASSERT_TRUE(power->declareNetworkClientActivity("Tavrel — incoming dial"));
  ASSERT_TRUE(power->declareNetworkClientActivity("Tavrel — incoming dial"));
  ASSERT_EQ(inhibitors.count(), 3u);
  EXPECT_TRUE(inhibitors.released(1));
  EXPECT_TRUE(inhibitors.held(2));
  power.reset();
  EXPECT_TRUE(inhibitors.released(2)) << "nothing is held past the manager";
}

TEST_F(LinuxPowerManagementTest, WithoutLogindOrUPowerNothingIsHeldAndNothingIsKnown) {
  auto power = LinuxPowerManagement::make({.systemBusAddress = systemBus->address(), .sessionBusAddress = systemBus->address()});
  const auto hold = power->keepAwake("Tavrel — Keep Active");
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().kind, PowerFailure::Kind::unavailable);
  EXPECT_EQ(power->isLidClosed(), std::nullopt);
  EXPECT_EQ(power->isOnBattery(), std::nullopt);
  EXPECT_EQ(power->hasInternalBattery(), std::nullopt);
  const auto display = power->keepDisplayOn("Tavrel — a device is watching this screen");
  ASSERT_FALSE(display);
  EXPECT_EQ(display.error().kind, PowerFailure::Kind::unavailable);
  EXPECT_FALSE(power->wakeDisplay());
}

TEST_F(LinuxPowerManagementTest, LidAndPowerSourcesComeFromUPower) {
  ASSERT_TRUE(services->own("org.freedesktop.UPower"));
  const std::string upower = "org.freedesktop.UPower";
  services->setProperty("/org/freedesktop/UPower", upower, "LidIsPresent", true, false);
  services->setProperty("/org/freedesktop/UPower", upower, "LidIsClosed", true, false);
  services->setProperty("/org/freedesktop/UPower", upower, "OnBattery", false, false);
  const char* battery = "/org/freedesktop/UPower/devices/battery_BAT0";
  const char* mouse = "/org/freedesktop/UPower/devices/mouse_0";
  services->setProperty(battery, upower + ".Device", "Type", std::uint32_t{2}, false);
  services->setProperty(battery, upower + ".Device", "PowerSupply", true, false);
  services->setProperty(mouse, upower + ".Device", "Type", std::uint32_t{5}, false);
  services->setProperty(mouse, upower + ".Device", "PowerSupply", false, false);
  std::vector<const char*> devices = {mouse};
  services->addMethod("/org/freedesktop/UPower", upower, "EnumerateDevices", [&devices](sd_bus_message* call) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    sd_bus_message_open_container(reply, 'a', "o");
    for (const char* path : devices) sd_bus_message_append(reply, "o", path);
    sd_bus_message_close_container(reply);
    const int sent = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return sent;
  });
  auto power = LinuxPowerManagement::make({.systemBusAddress = systemBus->address(), .sessionBusAddress = systemBus->address()});
  EXPECT_EQ(power->isLidClosed(), true);
  EXPECT_EQ(power->isOnBattery(), false);
  EXPECT_EQ(power->hasInternalBattery(), false) << "a mouse's battery does not power the machine";
  services->run([&](sd_bus*) { devices.push_back(battery); });
  EXPECT_EQ(power->hasInternalBattery(), true);
  services->setProperty("/org/freedesktop/UPower", upower, "LidIsPresent", false);
  EXPECT_EQ(power->isLidClosed(), false) << "no lid is never closed";
}

int saverState(Display* display) {
  XScreenSaverInfo info{};
  XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info);
  return info.state;
}

TEST_F(LinuxPowerManagementTest, TheDisplayIsKeptOnAndLitThroughTheXScreenSaver) {
  auto server = testing::XvfbServer::start();
  if (!server) TAVREL_MISSING_PART() << "Xvfb is not installed";
  Display* person = XOpenDisplay(server->displayName().c_str());
  ASSERT_TRUE(person);
  auto power = LinuxPowerManagement::make({.systemBusAddress = systemBus->address(),
                                            .sessionBusAddress = systemBus->address(),
                                            .xDisplayName = server->displayName()});

  // A blank screen is lit again.
  XForceScreenSaver(person, ScreenSaverActive);
  XSync(person, False);
  ASSERT_EQ(saverState(person), ScreenSaverOn);
  ASSERT_TRUE(power->wakeDisplay());
  EXPECT_EQ(saverState(person), ScreenSaverOff);

  // Held through the X screen saver alone (no desktop saver runs here); once let go, the
  // saver's own timeout blanks the screen again.
  auto hold = power->keepDisplayOn("Tavrel — a device is watching this screen");
  ASSERT_TRUE(hold) << hold.error().detail;
  XSetScreenSaver(person, 1, 0, DontPreferBlanking, AllowExposures);
  XScreenSaverSelectInput(person, DefaultRootWindow(person), ScreenSaverNotifyMask);
  hold->reset();
  XSync(person, False);
  int event = 0, error = 0;
  ASSERT_TRUE(XScreenSaverQueryExtension(person, &event, &error));
  // The saver's own notice is what shows it came back; each wait is for the server's next event.
  bool blanked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!blanked && std::chrono::steady_clock::now() < deadline) {
    while (XPending(person) > 0) {
      XEvent notice;
      XNextEvent(person, &notice);
      blanked = blanked || (notice.type == event + ScreenSaverNotify &&
                            reinterpret_cast<const XScreenSaverNotifyEvent&>(notice).state == ScreenSaverOn);
    }
    pollfd connection{ConnectionNumber(person), POLLIN, 0};
    if (!blanked) ::poll(&connection, 1, 1000);
  }
  EXPECT_TRUE(blanked);
  XCloseDisplay(person);
}

}  // namespace
}  // namespace tavrel
