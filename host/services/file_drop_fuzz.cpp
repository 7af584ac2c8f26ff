// The file-drop receiving path driven by arbitrary bytes: two clients offer files, pastes and
// session logs with hostile names and sizes, send chunks at any offset, end them with right,
// wrong or empty digests, drop off and lose their lanes, in any order. Whatever they do:
// nothing is written outside the download and log folders, the file that was there before is
// untouched, every saved name is one plain leaf, and once the service is gone no part file is
// left.
//
// Each input is a script of one-byte operations, each followed by its own operand bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/manual_scheduler.h"
#include "base/uuid.h"
#include "host/services/file_drop_service.h"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

struct Reader {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::uint8_t byte() { return at < end ? *at++ : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::string text(std::size_t most) {
    // The length byte is taken before what is left is measured (argument order is unspecified).
    const std::size_t wanted = byte() % (most + 1);
    const std::size_t n = std::min<std::size_t>(wanted, static_cast<std::size_t>(end - at));
    std::string out(reinterpret_cast<const char*>(at), n);
    at += n;
    return out;
  }
  bool done() const { return at >= end; }
};

struct Sandbox {
  static constexpr std::string_view kPrefix = "tavrel-filedrop-fuzz-";
  fs::path root;
  fs::path downloads;
  fs::path logs;
  fs::path outside;
  Sandbox() {
    root = fs::temp_directory_path() / (std::string(kPrefix) + Uuid::random().uuidString());
    downloads = root / "Downloads";
    logs = root / "Logs";
    outside = root / "outside";
    fs::create_directories(downloads);
    fs::create_directories(logs);
    fs::create_directories(outside);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void reset() {
    for (const fs::path& folder : {downloads, logs}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
    std::ofstream(downloads / "existing.txt") << "keep me";
    std::ofstream(logs / "device.log") << "line one\n";
  }
};

Sandbox& sandbox() {
  static Sandbox box;
  return box;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& box = sandbox();
  box.reset();
  Reader in{data, data + size};
  ManualScheduler scheduler;
  std::vector<std::string> completedNames;
  {
    HostFileDropService::Environment environment{.main = scheduler, .queues = scheduler};
    environment.downloadsFolder = [&box]() -> std::optional<fs::path> { return box.downloads; };
    environment.availableBytes = [](const fs::path&) -> std::optional<std::uint64_t> { return 1u << 20; };
    auto service = HostFileDropService::make(std::move(environment));
    service->onStatus = [&](HostClientID, Uuid, FileTransferState state, std::uint64_t, const std::string& message) {
      if (state == FileTransferState::completed && !message.empty()) completedNames.push_back(message);
    };
    const HostClientID clients[2] = {HostClientID{Uuid::random()}, HostClientID{Uuid::random()}};
    std::vector<Uuid> transfers;
    std::vector<Bytes> sent;  // what each transfer was sent, for right digests
    int steps = 0;
    while (!in.done() && ++steps < 200) {
      const std::uint8_t op = in.byte();
      const HostClientID client = clients[op & 1];
      const std::size_t pick = transfers.empty() ? 0 : in.byte() % transfers.size();
      scheduler.post([&, op, client, pick] {
        switch ((op >> 1) % 8) {
          case 0:
          case 1: {  // an offer: a file, a paste or a session log
            const Uuid transfer = Uuid::random();
            transfers.push_back(transfer);
            sent.emplace_back();
            const std::uint8_t kind = in.byte();
            msg::FileOffer offer{transfer, in.text(300), static_cast<std::uint64_t>(in.u16() % 5000), std::nullopt,
                                 static_cast<FileOfferPurpose>(kind % 6), std::nullopt};
            if (offer.purpose == FileOfferPurpose::clipboardImage || offer.purpose == FileOfferPurpose::clipboardText ||
                offer.purpose == FileOfferPurpose::clipboardMirror) {
              service->handlePasteOffer(offer, client, kind & 0x40);
            } else if (offer.purpose == FileOfferPurpose::sessionLog) {
              if (kind & 0x80) {
                offer.piece = SessionLogPiece{SessionLogPiece::Encoding::plain, in.u16() % 20u, in.u16() % 6000u,
                                              Bytes(32, in.byte())};
              }
              service->handleOffer(offer, client, box.logs, kind & 0x40);
            } else {
              service->handleOffer(offer, client, std::nullopt, kind & 0x40);
            }
            break;
          }
          case 2:
          case 3:
          case 4: {  // a chunk, mostly at the next offset
            if (transfers.empty()) break;
            Bytes& so = sent[pick];
            const std::uint8_t how = in.byte();
            Bytes bytes(in.u16() % 3000, in.byte());
            const std::uint64_t offset = (how & 3) == 0 ? in.u16() : so.size();
            // As the router does: the lane's thread offers it first (as a message, or as a window
            // onto the frame it was opened into), the main actor takes the rest.
            msg::FileChunk chunk{transfers[pick], offset, bytes};
            if (how & 8) {
              Bytes frame(how >> 4, 0xee);
              frame.insert(frame.end(), bytes.begin(), bytes.end());
              SharedFileChunk shared{transfers[pick], offset, ByteBuffer(std::move(frame)).slice(how >> 4)};
              // Some as if more of the same read followed, so their reports are held back.
              shared.moreFollow = (how & 0x10) != 0;
              if (!(how & 4) || !service->takeLaneChunk(shared, client)) service->handleChunk(chunk, client);
            } else if (!(how & 4) || !service->takeChunk(chunk, client)) {
              service->handleChunk(chunk, client);
            }
            if (offset == so.size()) so.insert(so.end(), bytes.begin(), bytes.end());
            break;
          }
          case 5: {  // an end: the right digest, a wrong one or none
            if (transfers.empty()) break;
            const std::uint8_t how = in.byte() % 3;
            Bytes digest;
            if (how == 0) {
              const auto sum = crypto::sha256(ByteView(sent[pick]));
              digest.assign(sum.begin(), sum.end());
            } else if (how == 1) {
              digest.assign(32, 0x42);
            }
            service->handleEnd(msg::FileEnd{transfers[pick], digest}, client);
            break;
          }
          case 6:
            service->peerDropped(client);
            break;
          case 7:
            if (!transfers.empty()) service->transferEnded(client, transfers[pick], "fuzz");
            break;
        }
      });
      // Sometimes the transfer queues run between messages, sometimes they fall behind.
      if (op & 0x80) scheduler.runUntilIdle();
    }
    scheduler.runUntilIdle();
  }
  scheduler.runUntilIdle();

  // Nothing outside the two folders, nothing overwritten, no part file left, plain names only.
  check(fs::is_empty(box.outside));
  std::size_t rootEntries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(box.root)) ++rootEntries;
  check(rootEntries == 3);
  check(readAll(box.downloads / "existing.txt") == "keep me");
  for (const fs::path& folder : {box.downloads, box.logs}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      check(entry.is_regular_file());
      check(!name.starts_with("."));
      // The log folder's sweep would take anything but a ".log" for a stale piece or keep it forever.
      if (folder == box.logs) check(name.ends_with(".log"));
    }
  }
  for (const auto& name : completedNames) {
    check(name.find('/') == std::string::npos && name != "." && name != "..");
  }
  return 0;
}
