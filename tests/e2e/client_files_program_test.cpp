// Files between the host program and a phone: the reference client, paired nearby and armed,
// asks for a file lane; a file the host's terminal sends reaches it over that lane whole, a file
// it sends lands in the host's download folder, the host collects its session log, and text
// copied on the host is mirrored to it over the lane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "base/crypto/sha256.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/missing_part.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"
#include "tests/support/zip_listing.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::ClientProgram;

std::string hex(const crypto::Sha256Digest& digest) {
  std::string out;
  char digits[3];
  for (std::uint8_t b : digest) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

crypto::Sha256Digest digestOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256(bytes);
}

class ClientFilesProgram : public ::testing::Test {
 protected:
  void pairNearby(testing::HostProgram& host, std::uint16_t port) {
    testing::pairNearby(host, port, identity, dir.path() / "pair.out");
  }

  testing::TempDir dir;
  std::filesystem::path identity = dir.path() / "identity";
};

TEST_F(ClientFilesProgram, AFiveMegabyteFileArrivesWholeOverTheFileLane) {
  constexpr std::size_t kBytes = 5 * 1024 * 1024;
  const auto outbox = dir.path() / "payload.bin";
  {
    std::mt19937 random(36);
    Bytes bytes(kBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::ofstream(outbox, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kBytes);
  }
  const auto inbox = dir.path() / "inbox";
  std::filesystem::create_directories(inbox);
  const std::string expected = hex(digestOf(outbox));

  testing::HostProgram host(dir.path() / "home", dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  // The terminal answers each command, also the ones that can do nothing yet.
  host.type("send " + outbox.string());
  EXPECT_TRUE(host.outShows("send: no device is connected to send payload.bin to\n")) << host.out();
  host.type("send " + (dir.path() / "missing.bin").string());
  EXPECT_TRUE(host.outShows("send: there is no file or folder at " + (dir.path() / "missing.bin").string() + "\n"))
      << host.out();
  host.type("frobnicate");
  EXPECT_TRUE(host.outShows("unknown command \"frobnicate\"; type help for the commands\n")) << host.out();
  host.type("help");
  EXPECT_TRUE(host.outShows("  send PATH                       send the file or folder at PATH to every connected device\n"))
      << host.out();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                             "--handshake", "--receive", inbox.string(), "--name", "Test Phone",
                                             "--seconds", "60"});
  ASSERT_TRUE(phone.shows("file lane open")) << phone.out() << host.log();
  host.type("send " + outbox.string());
  EXPECT_TRUE(host.outShows("send: sending payload.bin to Test Phone\n")) << host.out();
  ASSERT_TRUE(phone.shows("file received payload.bin", 60s)) << phone.out() << host.log();

  EXPECT_NE(phone.out().find("bytes=5242880 sha256=" + expected + " (digest matches)"), std::string::npos)
      << phone.out();
  EXPECT_EQ(hex(digestOf(inbox / "payload.bin")), expected);
  EXPECT_TRUE(host.logShows("fileSend on the file lane")) << host.log();
  // Chunks over the control connection would be printed as received there.
  EXPECT_EQ(phone.out().find("received fileChunk"), std::string::npos) << phone.out();
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The phone's share sheet: files it sends land in the user's download folder (here the one the
// XDG user-dirs file of the host's home names) under their names, a second copy numbered,
// whole and with their digest, and nothing else is left there.
TEST_F(ClientFilesProgram, FilesThePhoneSendsLandInTheDownloadFolder) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024 + 17;
  const auto outbox = dir.path() / "outbox";
  std::filesystem::create_directories(outbox);
  const auto payload = outbox / "holiday photo.jpg";
  {
    std::mt19937 random(63);
    Bytes bytes(kBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::ofstream(payload, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kBytes);
  }
  // A name no one should keep as it is: hidden, with a line break and a control character.
  const auto awkward = outbox / ".secret\nnotes\x01.txt";
  std::ofstream(awkward) << "awkward";
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  const auto downloads = home / "Incoming";

  testing::HostProgram host(home, dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out",
                      {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--handshake", "--send",
                       payload.string(), "--send", payload.string(), "--send", awkward.string(), "--name",
                       "Test Phone", "--seconds", "60"});
  ASSERT_EQ(phone.exitCode(std::chrono::seconds(60)), std::optional<int>(0)) << phone.out() << host.log();
  EXPECT_NE(phone.out().find("file saved holiday photo.jpg as holiday photo.jpg bytes=" + std::to_string(kBytes)),
            std::string::npos)
      << phone.out();
  EXPECT_NE(phone.out().find("file saved holiday photo.jpg as holiday photo 2.jpg"), std::string::npos) << phone.out();
  const std::string expected = hex(digestOf(payload));
  EXPECT_EQ(hex(digestOf(downloads / "holiday photo.jpg")), expected);
  EXPECT_EQ(hex(digestOf(downloads / "holiday photo 2.jpg")), expected);
  const auto names = entriesOf(downloads);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  for (const auto& name : names) {
    EXPECT_FALSE(name.starts_with(".")) << name;
    for (char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << name;
  }
  EXPECT_TRUE(host.logShows("fileDrop saved name=holiday photo.jpg bytes=" + std::to_string(kBytes))) << host.log();
  // Nothing landed beside the folder.
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads"));
}

// The host asks the phone for its session log ("logs" on its terminal): the whole log the first
// time, only what was added since the second time, each landing in the phone's client-log
// folder as the phone has it.
TEST_F(ClientFilesProgram, TheHostCollectsThePhonesSessionLog) {
  const auto log = dir.path() / "TavrelSession-ios-Test-Phone.log";
  {
    std::ofstream out(log);
    for (int i = 0; i < 2000; ++i) out << "line " << i << " of the phone's session\n";
  }
  const auto home = dir.path() / "home";
  testing::HostProgram host(home, dir.path());
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                                 "--handshake", "--session-log", log.string(), "--name", "Test Phone",
                                                 "--seconds", "60"});
  ASSERT_TRUE(phone.shows("file lane open")) << phone.out() << host.log();
  host.type("logs");
  ASSERT_TRUE(phone.shows("file saved TavrelSession-ios-Test-Phone.log as TavrelSession-ios-Test-Phone.log"))
      << phone.out() << host.log();
  EXPECT_NE(phone.out().find("offered whole"), std::string::npos) << phone.out();
  // Where the host keeps it.
  std::optional<std::filesystem::path> copy;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.path().filename() == log.filename()) copy = entry.path();
  }
  ASSERT_TRUE(copy) << host.log();
  EXPECT_NE(copy->string().find("Clients"), std::string::npos) << copy->string();
  EXPECT_EQ(hex(digestOf(*copy)), hex(digestOf(log)));

  // The log grows; asked again, the phone sends only its new tail.
  {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < 500; ++i) out << "later line " << i << "\n";
  }
  host.type("logs");
  ASSERT_TRUE(phone.shows("offered from ")) << phone.out() << host.log();
  ASSERT_TRUE(host.logShows("clientlog saved")) << host.log();
  ASSERT_TRUE(host.until([&] { return hex(digestOf(*copy)) == hex(digestOf(log)); })) << host.log();
  EXPECT_TRUE(host.logShows("from=")) << host.log();
}

// Text copied on the host reaches a phone that takes its clipboard on the file lane as a
// mirrored file, not as a clipboardText message.
TEST_F(ClientFilesProgram, TextCopiedOnTheHostIsMirroredOverTheFileLane) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto owner = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(owner);
  testing::HostProgram host(dir.path() / "home", dir.path(), {.display = xvfb->displayName()});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out",
                      {"127.0.0.1", std::to_string(*port), "--identity", identity.string(), "--handshake", "--media",
                       "--clipboard-lane", "--name", "Test Phone", "--seconds", "60"});
  ASSERT_TRUE(phone.shows("file lane open")) << phone.out() << host.log();
  ASSERT_TRUE(phone.shows("received hostFeatures")) << phone.out() << host.log();
  const std::string text = "mirrored from the host — " + std::string(100'000, 'm');
  ASSERT_TRUE(owner->copy({{"UTF8_STRING", text}}));
  // The 100 kB line reaches the output file in several writes, so wait for all of it.
  EXPECT_TRUE(phone.shows("clipboard mirrored bytes=" + std::to_string(text.size()) + " (digest matches): " + text, 60s))
      << phone.out().substr(0, 4096) << host.log();
  EXPECT_EQ(phone.out().find("received clipboardText"), std::string::npos) << phone.out();
  EXPECT_TRUE(host.logShows("clipboard mirrored on the file lane")) << host.log();
}

// Get File: the phone asks for what is selected on the host; the host presses the copy chord in
// the front window, whose program copies the selected file, and the host sends that file.
TEST_F(ClientFilesProgram, TheFileCopiedInTheFrontWindowReachesThePhoneThatAskedForIt) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto front = testing::X11TestWindow::make(xvfb->displayName());
  ASSERT_TRUE(front);
  auto fileManager = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(fileManager);
  const auto selected = dir.path() / "selected notes.txt";
  std::ofstream(selected) << "the selected file\n";
  const std::string expected = hex(digestOf(selected));
  const auto inbox = dir.path() / "inbox";
  std::filesystem::create_directories(inbox);

  testing::HostProgram host(dir.path() / "home", dir.path(), {.display = xvfb->displayName()});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  ASSERT_TRUE(host.logShows("pairing armed automatically")) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                             "--handshake", "--receive", inbox.string(), "--get-file", "--name",
                                             "Test Phone", "--seconds", "60"});
  using Kind = testing::X11TestWindow::Kind;
  const auto events = front->waitFor(
      [](const auto& received) {
        return std::any_of(received.begin(), received.end(),
                           [](const auto& e) { return e.kind == Kind::keyPress && e.keysym == 'c' && (e.state & 0x4u); });
      },
      30.0);
  ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.kind == Kind::keyPress && e.keysym == 'c'; }))
      << phone.out() << host.log();
  ASSERT_TRUE(fileManager->copy({{"text/uri-list", "file://" + dir.path().string() + "/selected%20notes.txt\r\n"},
                                 {"UTF8_STRING", "selected notes.txt"}}));

  ASSERT_TRUE(phone.shows("file received selected notes.txt", 60s)) << phone.out() << host.log();
  EXPECT_NE(phone.out().find("sha256=" + expected + " (digest matches)"), std::string::npos) << phone.out();
  EXPECT_TRUE(host.logShows("getFile — sending 1 file(s)")) << host.log();
}

// Get File of a folder: the host packs the selected folder as a ZIP archive of it, with the
// files inside and nested ones under their relative names, leaving out a link that points out
// of it and a pipe, sends it like a file and removes its archive afterwards.
TEST_F(ClientFilesProgram, AFolderCopiedInTheFrontWindowReachesThePhoneAsAZipArchive) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) TAVREL_MISSING_PART() << "Xvfb is not available";
  auto front = testing::X11TestWindow::make(xvfb->displayName());
  ASSERT_TRUE(front);
  auto fileManager = testing::X11ClipboardOwner::make(xvfb->displayName());
  ASSERT_TRUE(fileManager);
  const auto album = dir.path() / "Trip";
  std::filesystem::create_directories(album / "day 2" / "night");
  std::ofstream(album / "plan.txt") << "the plan\n";
  std::ofstream(album / "day 2" / "photo.raw") << std::string(200'000, 'p');
  std::ofstream(album / "day 2" / "night" / "stars.txt") << "many";
  std::ofstream(dir.path() / "secret.txt") << "outside the folder";
  std::filesystem::create_symlink(dir.path() / "secret.txt", album / "outward");
  ASSERT_EQ(::mkfifo((album / "pipe").c_str(), 0600), 0);
  const auto inbox = dir.path() / "inbox";
  std::filesystem::create_directories(inbox);
  const auto home = dir.path() / "home";

  testing::HostProgram host(home, dir.path(), {.display = xvfb->displayName()});
  const auto port = host.port();
  ASSERT_TRUE(port) << host.log();
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                             "--handshake", "--receive", inbox.string(), "--get-file", "--name",
                                             "Test Phone", "--seconds", "60"});
  using Kind = testing::X11TestWindow::Kind;
  const auto copied = [](const auto& received) {
    return std::any_of(received.begin(), received.end(),
                       [](const auto& e) { return e.kind == Kind::keyPress && e.keysym == 'c' && (e.state & 0x4u); });
  };
  ASSERT_TRUE(copied(front->waitFor(copied, 30.0))) << phone.out() << host.log();
  ASSERT_TRUE(fileManager->copy({{"text/uri-list", "file://" + album.string() + "\r\n"}, {"UTF8_STRING", "Trip"}}));

  ASSERT_TRUE(phone.shows("file received Trip.zip", 60s)) << phone.out() << host.log();
  EXPECT_NE(phone.out().find("(digest matches)"), std::string::npos) << phone.out();
  EXPECT_EQ(testing::zipListing(inbox / "Trip.zip"),
            (std::map<std::string, std::string>{{"Trip/", ""},
                                                {"Trip/day 2/", ""},
                                                {"Trip/day 2/night/", ""},
                                                {"Trip/day 2/night/stars.txt", "many"},
                                                {"Trip/day 2/photo.raw", std::string(200'000, 'p')},
                                                {"Trip/plan.txt", "the plan\n"}}));
  ASSERT_TRUE(host.logShows("fileSend sent Trip.zip")) << host.log();
  EXPECT_TRUE(std::filesystem::is_empty(home / "tmp")) << "the archive is removed once sent";
}

}  // namespace
}  // namespace tavrel
