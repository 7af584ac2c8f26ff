#include "host/services/host_file_send_service.h"

#include <fstream>
#include <system_error>

#include "base/check.h"
#include "base/crypto/sha256.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

void HostFileSendService::send(const std::vector<std::filesystem::path>& files, HostClientID client,
                               FileOfferPurpose purpose) {
  requireOn(main_);
  if (sending_.contains(client)) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend busy — refusing request", client.shortID());
    if (onControl) {
      onControl(client, msg::FileStatus{TavrelConstants::noTransferID, FileTransferState::rejected, 0,
                                        "Your computer is still sending the last file."});
    }
    return;
  }
  if (files.empty()) return;
  sending_[client] = Sending{};
  sending_[client].task = spawn(main_, run(weak_from_this(), client, files, purpose));
}

Task<void> HostFileSendService::run(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                                    std::vector<std::filesystem::path> files, FileOfferPurpose purpose) {
  for (const auto& file : files) {
    Task<Outcome> sending = sendPath(weak, client, file, purpose);
    const Outcome outcome = co_await std::move(sending);
    if (outcome == Outcome::stopped) break;
  }
  if (auto self = weak.lock()) self->sending_.erase(client);
}

FirstAnswer<HostFileSendService::Packing> HostFileSendService::pack(const std::filesystem::path& folder) {
  FirstAnswer<Packing> packed{std::unexpected(FolderPackError::failed)};
  packQueue_->post([packer = packer_, folder, done = packed.producer()] { done.settle(packer.pack(folder)); });
  return packed;
}

Task<HostFileSendService::Outcome> HostFileSendService::sendPath(std::weak_ptr<HostFileSendService> weak,
                                                                 HostClientID client, std::filesystem::path path,
                                                                 FileOfferPurpose purpose) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    Task<bool> sending = sendOne(weak, client, path, path.filename().string(), purpose);
    const bool sent = co_await std::move(sending);
    co_return sent ? Outcome::sent : Outcome::stopped;
  }
  FirstAnswer<Packing> packing{std::unexpected(FolderPackError::failed)};
  {
    auto self = weak.lock();
    if (!self) co_return Outcome::stopped;
    packing = self->pack(path);
  }
  // Whatever becomes of the send, the archive goes with `packed`.
  const Packing packed = co_await packing;
  const bool cancelled = co_await currentCancelled();
  if (cancelled || weak.expired()) co_return Outcome::stopped;
  if (!packed) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend could not pack %@ — %@", client.shortID(),
                        path.filename().string(), folderPackDescription(packed.error()));
    if (auto self = weak.lock(); self && self->onControl) {
      self->onControl(client, msg::FileStatus{TavrelConstants::noTransferID, FileTransferState::rejected, 0,
                                              folderPackSentence(packed.error())});
    }
    co_return Outcome::skipped;
  }
  Task<bool> sending = sendOne(weak, client, (*packed)->archive(), (*packed)->offeredName(), purpose);
  const bool sent = co_await std::move(sending);
  co_return sent ? Outcome::sent : Outcome::stopped;
}

Task<bool> HostFileSendService::sendOne(std::weak_ptr<HostFileSendService> weak, HostClientID client,
                                        std::filesystem::path file, std::string name, FileOfferPurpose purpose) {
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(file, error);
  const auto size = regular ? std::filesystem::file_size(file, error) : 0;
  std::ifstream input(file, std::ios::binary);
  if (!regular || error || !input) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend cannot read %@", client.shortID(), name);
    co_return false;
  }
  const Uuid transfer = Uuid::random();
  Task<std::optional<FileSendStream>> opening;
  {
    auto self = weak.lock();
    if (!self || !self->openStream || !self->onControl) co_return false;
    if (auto entry = self->sending_.find(client); entry != self->sending_.end()) entry->second.transfer = transfer;
    self->onControl(client, msg::FileOffer{transfer, name, static_cast<std::uint64_t>(size), std::nullopt, purpose,
                                           std::nullopt});
    opening = self->openStream(client, transfer);
  }
  std::optional<FileSendStream> stream = co_await std::move(opening);
  if (!stream || stream->chunkBytes <= 0) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend could not open the file stream", client.shortID());
    co_return false;
  }

  crypto::Sha256 digest;
  Bytes piece(static_cast<std::size_t>(stream->chunkBytes));
  std::uint64_t total = 0;
  for (;;) {
    input.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(input.gcount());
    if (got == 0) break;
    digest.update(ByteView(piece.data(), got));
    Task<bool> writing = stream->write(ByteBuffer(Bytes(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got))));
    const bool written = co_await std::move(writing);
    const bool cancelled = co_await currentCancelled();
    if (!written || cancelled || weak.expired()) {
      Task<void> aborting = stream->abort();
      co_await std::move(aborting);
      co_return false;
    }
    total += got;
  }
  if (input.bad() || total != size) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend read failed for %@", client.shortID(), name);
    Task<void> aborting = stream->abort();
    co_await std::move(aborting);
    co_return false;
  }
  const auto sum = digest.finish();
  Task<void> finishing = stream->finish(Bytes(sum.begin(), sum.end()));
  co_await std::move(finishing);
  TavrelLogSink::emit("TavrelMac:client=%@ fileSend sent %@ bytes=%d", client.shortID(), name,
                      static_cast<long long>(total));
  co_return true;
}

bool HostFileSendService::noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) {
  const auto entry = sending_.find(client);
  if (entry == sending_.end() || entry->second.transfer != transferID) return false;
  if (status.state == FileTransferState::rejected || status.state == FileTransferState::failed) {
    TavrelLogSink::emit("TavrelMac:client=%@ fileSend refused by the device — %@", client.shortID(), status.message);
    entry->second.task.cancel();
  }
  return true;
}

void HostFileSendService::peerDropped(HostClientID client) {
  const auto entry = sending_.find(client);
  if (entry == sending_.end()) return;
  entry->second.task.cancel();
  sending_.erase(entry);
}

}  // namespace tavrel
