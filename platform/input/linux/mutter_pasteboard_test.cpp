#include "platform/input/linux/mutter_pasteboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display/sim/sim_display_registry.h"
#include "platform/input/linux/mutter_event_poster.h"
#include "tests/support/private_mutter.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_paint_app.h"
#include "tests/support/wayland_seat_priming.h"

namespace tavrel {
namespace {

using testing::PrivateMutter;
using testing::SuiteMutter;
using testing::TempDir;
using testing::WaylandPaintApp;

constexpr const char* kRdBus = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";

sd_bus* connectToClipboardBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

bool listsType(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Another program on the compositor's clipboard, through a remote-desktop session of its own:
// it offers `items` (type and content) and answers the compositor's requests for them on a
// thread of its own, or never. Its session ends with it.
class ClipboardOffer {
 public:
  enum class Answers : std::uint8_t { yes, never };

  static std::unique_ptr<ClipboardOffer> make(const std::string& address,
                                              std::vector<std::pair<std::string, std::string>> items,
                                              Answers answers = Answers::yes) {
    std::unique_ptr<ClipboardOffer> offer(new ClipboardOffer(std::move(items), answers));
    offer->bus_ = connectToClipboardBus(address);
    if (!offer->bus_ || !offer->startSession() || !offer->setSelection()) return nullptr;
    offer->thread_ = std::thread([raw = offer.get()] { raw->serve(); });
    return offer;
  }
  ~ClipboardOffer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

 private:
  ClipboardOffer(std::vector<std::pair<std::string, std::string>> items, Answers answers)
      : items_(std::move(items)), answers_(answers) {}

  bool startSession() {
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    if (sd_bus_call_method(bus_, kRdBus, "/org/gnome/Mutter/RemoteDesktop", kRdBus, "CreateSession",
                           nullptr, &reply, "") < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      sd_bus_message_unref(reply);
      return false;
    }
    path_ = path;
    sd_bus_message_unref(reply);
    return sd_bus_match_signal(bus_, nullptr, kRdBus, path_.c_str(), kRdSession, "SelectionTransfer",
                               &ClipboardOffer::onTransfer, this) >= 0 &&
           sd_bus_call_method(bus_, kRdBus, path_.c_str(), kRdSession, "Start", nullptr, nullptr, "") >= 0 &&
           sd_bus_call_method(bus_, kRdBus, path_.c_str(), kRdSession, "EnableClipboard", nullptr, nullptr,
                              "a{sv}", 0) >= 0;
  }
  bool setSelection() {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, kRdBus, path_.c_str(), kRdSession, "SetSelection") < 0) {
      return false;
    }
    bool built = sd_bus_message_open_container(call, 'a', "{sv}") >= 0 &&
                 sd_bus_message_open_container(call, 'e', "sv") >= 0 &&
                 sd_bus_message_append(call, "s", "mime-types") >= 0 &&
                 sd_bus_message_open_container(call, 'v', "as") >= 0 &&
                 sd_bus_message_open_container(call, 'a', "s") >= 0;
    for (const auto& [type, content] : items_) built = built && sd_bus_message_append(call, "s", type.c_str()) >= 0;
    built = built && sd_bus_message_close_container(call) >= 0 && sd_bus_message_close_container(call) >= 0 &&
            sd_bus_message_close_container(call) >= 0 && sd_bus_message_close_container(call) >= 0;
    const bool set = built && sd_bus_call(bus_, call, 0, nullptr, nullptr) >= 0;
    sd_bus_message_unref(call);
    return set;
  }
  void serve() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 50'000);
    }
  }
  static int onTransfer(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& offer = *static_cast<ClipboardOffer*>(self);
    const char* type = nullptr;
    std::uint32_t serial = 0;
    if (offer.answers_ == Answers::never || sd_bus_message_read(message, "su", &type, &serial) < 0) return 0;
    auto found =
        std::find_if(offer.items_.begin(), offer.items_.end(), [&](const auto& item) { return item.first == type; });
    sd_bus_message* reply = nullptr;
    int fd = -1;
    if (found != offer.items_.end() &&
        sd_bus_call_method(offer.bus_, kRdBus, offer.path_.c_str(), kRdSession, "SelectionWrite", nullptr, &reply,
                           "u", serial) >= 0 &&
        sd_bus_message_read(reply, "h", &fd) >= 0) {
      const std::string& content = found->second;
      std::size_t written = 0;
      while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
    }
    // The reply owns the pipe: releasing it closes the pipe, which ends the content.
    sd_bus_message_unref(reply);
    sd_bus_call_method(offer.bus_, kRdBus, offer.path_.c_str(), kRdSession, "SelectionWriteDone", nullptr,
                       nullptr, "ub", serial, static_cast<int>(fd >= 0));
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> items_;
  Answers answers_;
  sd_bus* bus_ = nullptr;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One mutter, one window and one pasteboard for the suite. The window takes the clipboard only
// while it has the keyboard focus: a click gives it.
class MutterPasteboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start();
    if (!suite_.mutter()) return;
    auto app = WaylandPaintApp::start(*suite_.mutter(), suite_.folder() / "paint");
    if (!app) {
      appFailure_ = app.error();
      return;
    }
    app_ = std::make_unique<WaylandPaintApp>(std::move(*app));
    poster_ = MutterEventPoster::open(displays_, suite_.mutter()->busAddress());
    // The first events of a new remote-desktop session are lost while the window takes up the
    // seat's new devices: clicks until one arrives.
    if (!poster_ || !testing::primeWaylandSeat(*poster_, *app_, testing::SeatPriming::click, {100, 100})) {
      appFailure_ = "the window never heard a click";
    }
    pasteboard_ = MutterPasteboard::open(suite_.mutter()->busAddress());
  }
  static void TearDownTestSuite() {
    pasteboard_.reset();
    poster_.reset();
    app_.reset();
    suite_.stop();
  }

  void SetUp() override {
    TAVREL_REQUIRE_SUITE_MUTTER(suite_);
    ASSERT_TRUE(app_ && appFailure_.empty()) << appFailure_;
    ASSERT_TRUE(pasteboard_) << "the remote-desktop interface did not answer\n" << suite_.mutter()->logTail();
  }

  // The count moves when the compositor's owner notice arrives: wait for it.
  static bool countReaches(MutterPasteboard& pasteboard, std::int64_t value) {
    return testing::waitUntil([&] { return pasteboard.changeCount() >= value; });
  }
  std::string printed() const {
    std::string text;
    for (const auto& line : app_->lines()) text += line.substr(0, 200) + "\n";
    return text + app_->errors();
  }

  static inline SuiteMutter suite_;
  static inline SimDisplayRegistry displays_{{SimDisplayRegistry::makeRecord(1, "Meta-0", {0, 0, 1920, 1080})}};
  static inline std::unique_ptr<WaylandPaintApp> app_;
  static inline std::string appFailure_;
  static inline std::unique_ptr<MutterEventPoster> poster_;
  static inline std::unique_ptr<MutterPasteboard> pasteboard_;
};

TEST_F(MutterPasteboardTest, OurTextIsWhatTheWindowPastes) {
  for (const std::string text : {"pasted", "grüße aus dem Netz, 42 × 2"}) {
    SCOPED_TRACE(text);
    const auto start = pasteboard_->changeCount();
    pasteboard_->clearContents();
    ASSERT_TRUE(pasteboard_->setString(text));
    EXPECT_EQ(pasteboard_->readString(), text) << "our own text is read without asking the compositor";
    EXPECT_EQ(pasteboard_->types(), std::vector<std::string>{std::string(Pasteboard::textType)});
    EXPECT_EQ(app_->paste(), "pasted " + text) << printed();
    // A round trip later any owner notice of our own offer has arrived, and was not counted.
    ASSERT_TRUE(pasteboard_->isConnected());
    EXPECT_EQ(pasteboard_->changeCount(), start + 1);
  }
  // An image joins the text; other types are not taken.
  ASSERT_TRUE(pasteboard_->setData({0x89, 'P', 'N', 'G'}, Pasteboard::pngType));
  EXPECT_EQ(pasteboard_->types(),
            (std::vector<std::string>{std::string(Pasteboard::pngType), std::string(Pasteboard::textType)}));
  EXPECT_FALSE(pasteboard_->setData({'x'}, "application/x-other"));
  EXPECT_EQ(app_->paste(), "pasted grüße aus dem Netz, 42 × 2") << printed();
}

TEST_F(MutterPasteboardTest, EachCopyOfTheWindowCountsAndIsRead) {
  const auto start = pasteboard_->changeCount();
  ASSERT_TRUE(app_->copy("from the window")) << printed();
  ASSERT_TRUE(countReaches(*pasteboard_, start + 1)) << "the window could not take the clipboard\n" << printed();
  EXPECT_EQ(pasteboard_->readString(), "from the window");
  EXPECT_TRUE(listsType(pasteboard_->types(), Pasteboard::textType));

  // Copying again while it owns the clipboard is a change too.
  ASSERT_TRUE(app_->copy("second copy"));
  ASSERT_TRUE(countReaches(*pasteboard_, start + 2));
  EXPECT_EQ(pasteboard_->readString(), "second copy");

  // Ours, then theirs again: losing the clipboard drops our own text.
  ASSERT_TRUE(pasteboard_->setString("ours"));
  EXPECT_EQ(pasteboard_->readString(), "ours");
  ASSERT_TRUE(app_->copy("theirs"));
  ASSERT_TRUE(countReaches(*pasteboard_, start + 3));
  EXPECT_EQ(pasteboard_->readString(), "theirs");
  ASSERT_TRUE(pasteboard_->isConnected());
  EXPECT_EQ(pasteboard_->changeCount(), start + 3);
}

TEST_F(MutterPasteboardTest, ClearedContentsAreGoneForEveryone) {
  ASSERT_TRUE(pasteboard_->setString("before the clear"));
  ASSERT_EQ(app_->paste(), "pasted before the clear") << printed();
  const auto start = pasteboard_->changeCount();
  pasteboard_->clearContents();
  EXPECT_EQ(pasteboard_->changeCount(), start + 1);
  EXPECT_EQ(pasteboard_->readString(), std::nullopt);
  EXPECT_TRUE(pasteboard_->types().empty());
  const auto pasted = app_->paste();
  ASSERT_TRUE(pasted.has_value()) << printed();
  EXPECT_NE(*pasted, "pasted before the clear");
}

TEST_F(MutterPasteboardTest, LargeContentGoesWholeWithinTheReadLimit) {
  // A second pasteboard, a session of its own, reads what the first one offers.
  auto reader = MutterPasteboard::open(suite_.mutter()->busAddress());
  ASSERT_TRUE(reader);
  std::string big(5 * 1024 * 1024 + 13, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto start = reader->changeCount();
  ASSERT_TRUE(pasteboard_->setString(big));
  ASSERT_TRUE(countReaches(*reader, start + 1));
  const auto read = reader->readString();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), big.size());
  EXPECT_TRUE(*read == big) << "the content arrives whole and in order";
  const auto pasted = app_->paste(20.0);
  ASSERT_TRUE(pasted.has_value()) << "the window did not paste";
  EXPECT_TRUE(*pasted == "pasted " + big) << "the window pasted " << pasted->size() - 7 << " bytes";

  // One byte over the limit is not read at all.
  start = reader->changeCount();
  ASSERT_TRUE(pasteboard_->setData(std::vector<std::uint8_t>(Pasteboard::maxReadBytes + 1, 'y'), Pasteboard::textType));
  ASSERT_TRUE(countReaches(*reader, start + 1));
  EXPECT_EQ(reader->readString(), std::nullopt);
  // The writer is still serving.
  ASSERT_TRUE(pasteboard_->setString("small again"));
  ASSERT_TRUE(countReaches(*reader, start + 2));
  EXPECT_EQ(reader->readString(), "small again");
}

TEST_F(MutterPasteboardTest, CallsFromManyThreadsEachGetAWholeAnswer) {
  auto reader = MutterPasteboard::open(suite_.mutter()->busAddress());
  ASSERT_TRUE(reader);
  constexpr int rounds = 20;
  auto valueOf = [](int round) { return "value " + std::to_string(round) + std::string(100'000, '.'); };
  ASSERT_TRUE(pasteboard_->setString(valueOf(0)));
  std::atomic<int> wrong{0};
  std::atomic<int> read{0};
  std::vector<std::thread> readers;
  for (int thread = 0; thread < 3; ++thread) {
    readers.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        const auto text = reader->readString();
        (void)reader->types();
        if (!text) continue;
        ++read;
        bool known = false;
        for (int value = 0; value < rounds && !known; ++value) known = *text == valueOf(value);
        if (!known) ++wrong;
      }
    });
  }
  for (int round = 1; round < rounds; ++round) EXPECT_TRUE(pasteboard_->setString(valueOf(round)));
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "a read gave content nobody offered";
  EXPECT_GT(read.load(), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return reader->readString() == valueOf(rounds - 1); }));
}

TEST_F(MutterPasteboardTest, FilesComeFromTheURIListAndEveryTypeIsListed) {
  TempDir dir;
  std::ofstream(dir / "a b.txt") << "a";
  std::filesystem::create_directories(dir / "folder");
  const std::string list = "file://" + dir.path().string() + "/a%20b.txt\r\nfile://" + dir.path().string() +
                           "/folder\r\nfile://" + dir.path().string() + "/gone.txt\r\nhttps://example.com/x\r\n";
  const auto start = pasteboard_->changeCount();
  auto offer = ClipboardOffer::make(suite_.mutter()->busAddress(),
                                    {{"text/uri-list", list},
                                     {std::string(Pasteboard::textType), "a b.txt"},
                                     {std::string(Pasteboard::concealedType), "secret"}});
  ASSERT_TRUE(offer);
  ASSERT_TRUE(countReaches(*pasteboard_, start + 1));
  EXPECT_EQ(pasteboard_->readFileURLs(), (std::vector<std::filesystem::path>{dir / "a b.txt", dir / "folder"}));
  EXPECT_EQ(pasteboard_->types(), (std::vector<std::string>{"text/uri-list", std::string(Pasteboard::textType),
                                                            std::string(Pasteboard::concealedType)}));
  EXPECT_EQ(pasteboard_->readString(), "a b.txt");

  ASSERT_TRUE(app_->copy("just text"));
  ASSERT_TRUE(countReaches(*pasteboard_, start + 2)) << printed();
  EXPECT_TRUE(pasteboard_->readFileURLs().empty());
}

TEST_F(MutterPasteboardTest, TheCompositorsCopyOfAQuitOwnersTextIsNoNewContent) {
  const auto start = pasteboard_->changeCount();
  auto offer = ClipboardOffer::make(suite_.mutter()->busAddress(),
                                    {{std::string(Pasteboard::textType), "outlives its owner"}, {"UTF8_STRING", "x"}});
  ASSERT_TRUE(offer);
  ASSERT_TRUE(countReaches(*pasteboard_, start + 1));
  // The compositor asked for its copy before our read, which the owner answers after it.
  ASSERT_EQ(pasteboard_->readString(), "outlives its owner");
  offer.reset();
  // The compositor offers its copy under the one type it kept.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return pasteboard_->types() == std::vector<std::string>{std::string(Pasteboard::textType)}; }));
  EXPECT_EQ(pasteboard_->changeCount(), start + 1);
  EXPECT_EQ(pasteboard_->readString(), "outlives its owner");
}

TEST_F(MutterPasteboardTest, AnOwnerThatNeverAnswersIsGivenUpOnWithinTheReadTimeout) {
  auto offer = ClipboardOffer::make(suite_.mutter()->busAddress(), {{std::string(Pasteboard::textType), "never"}},
                                    ClipboardOffer::Answers::never);
  ASSERT_TRUE(offer);
  // A session of its own: the compositor keeps the abandoned read of a session until the
  // owner answers.
  auto reader = MutterPasteboard::open(suite_.mutter()->busAddress());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(testing::waitUntil([&] { return listsType(reader->types(), Pasteboard::textType); }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(reader->readString(), std::nullopt);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_LT(took, Pasteboard::readTimeoutSeconds + 1.0);
}

TEST(MutterPasteboard, OpensOnlyWhereTheRemoteDesktopAnswers) {
  TempDir folder;
  auto bus = testing::PrivateSessionBus::start(folder.path());
  ASSERT_TRUE(bus.has_value()) << bus.error();
  EXPECT_EQ(MutterPasteboard::open(bus->address()), nullptr);
}

bool clipboardNameHasOwner(const std::string& address, const char* name) {
  sd_bus* bus = connectToClipboardBus(address);
  if (!bus) return false;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                     sd_bus_message_read(reply, "b", &owned) > 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return asked && owned;
}

TEST(MutterPasteboard, WithMutterGoneReadsFindNothingAndWritesFailAtOnce) {
  TempDir folder;
  auto started = PrivateMutter::start(folder.path());
  if (!started) {
    TAVREL_MISSING_PART() << started.error();
  }
  auto mutter = std::make_unique<PrivateMutter>(std::move(*started));
  auto pasteboard = MutterPasteboard::open(mutter->busAddress());
  ASSERT_NE(pasteboard, nullptr) << mutter->logTail();
  ASSERT_TRUE(pasteboard->setString("kept"));
  ASSERT_EQ(pasteboard->readString(), "kept");

  // mutter ends; the bus stays.
  ASSERT_TRUE(mutter->crash());
  ASSERT_TRUE(testing::waitUntil([&] { return !clipboardNameHasOwner(mutter->busAddress(), kRdBus); }));

  const auto bound = std::chrono::seconds(3);  // well short of a hang, well over a bus call
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "bus still there" : "bus gone too");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(pasteboard->readString(), std::nullopt);
    EXPECT_TRUE(pasteboard->types().empty());
    EXPECT_TRUE(pasteboard->readFileURLs().empty());
    EXPECT_FALSE(pasteboard->setString("lost"));
    EXPECT_FALSE(pasteboard->isConnected());
    EXPECT_LT(std::chrono::steady_clock::now() - before, bound);
    mutter.reset();
  }
}

}  // namespace
}  // namespace tavrel
