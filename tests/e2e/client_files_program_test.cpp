// Files from the host program to a phone: the reference client, paired nearby and armed, asks
// for a file lane, and a file the host's terminal sends reaches it over that lane whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/crypto/sha256.h"
#include "tests/e2e/program_runs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_clipboard_owner.h"
#include "tests/support/x11_test_window.h"
#include "tests/support/xvfb_server.h"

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
  pairNearby(host, *port);

  ClientProgram phone(dir.path() / "phone.out", {"127.0.0.1", std::to_string(*port), "--identity", identity.string(),
                                             "--handshake", "--receive", inbox.string(), "--name", "Test Phone",
                                             "--seconds", "60"});
  ASSERT_TRUE(phone.shows("file lane open")) << phone.out() << host.log();
  host.type("send " + outbox.string());
  ASSERT_TRUE(phone.shows("file received payload.bin", 60s)) << phone.out() << host.log();

  EXPECT_NE(phone.out().find("bytes=5242880 sha256=" + expected + " (digest matches)"), std::string::npos)
      << phone.out();
  EXPECT_EQ(hex(digestOf(inbox / "payload.bin")), expected);
  EXPECT_TRUE(host.logShows("fileSend on the file lane")) << host.log();
  // Chunks over the control connection would be printed as received there.
  EXPECT_EQ(phone.out().find("received fileChunk"), std::string::npos) << phone.out();
}

// Get File: the phone asks for what is selected on the host; the host presses the copy chord in
// the front window, whose program copies the selected file, and the host sends that file.
TEST_F(ClientFilesProgram, TheFileCopiedInTheFrontWindowReachesThePhoneThatAskedForIt) {
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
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

}  // namespace
}  // namespace tavrel
