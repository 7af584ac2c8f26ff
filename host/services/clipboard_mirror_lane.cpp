#include "host/services/clipboard_mirror_lane.h"

#include <algorithm>

#include "base/check.h"
#include "base/crypto/sha256.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/unicode_text.h"

namespace tavrel {

void HostClipboardMirrorLaneService::mirror(const std::string& text, HostClientID client) {
  requireOn(main_);
  // Nothing to carry as a file: an empty clipboard goes as a message.
  if (text.empty()) {
    if (onControl) onControl(client, msg::ClipboardText{text});
    return;
  }
  auto [lane, made] = lanes_.try_emplace(client);
  lane->second.waiting = text;
  if (made || !lane->second.transfer) next(client);
}

// Starts the waiting text on its way, or forgets the lane when nothing waits.
void HostClipboardMirrorLaneService::next(HostClientID client) {
  const auto found = lanes_.find(client);
  if (found == lanes_.end()) return;
  Lane& lane = found->second;
  lane.answerWait.cancel();
  if (!lane.waiting) {
    lanes_.erase(found);
    return;
  }
  std::string text = std::move(*lane.waiting);
  lane.waiting.reset();
  const Uuid transfer = Uuid::random();
  lane.transfer = transfer;
  lane.task = spawn(main_, send(weak_from_this(), client, std::move(text), transfer));
}

Task<void> HostClipboardMirrorLaneService::send(std::weak_ptr<HostClipboardMirrorLaneService> weak,
                                                HostClientID client, std::string text, Uuid transfer) {
  Task<std::optional<FileSendStream>> opening;
  {
    auto self = weak.lock();
    if (!self || !self->openStream || !self->onControl) co_return;
    self->onControl(client, msg::FileOffer{transfer, std::string(kFileName), static_cast<std::uint64_t>(text.size()),
                                           std::string(kTypeIdentifier), FileOfferPurpose::clipboardMirror,
                                           std::nullopt});
    opening = self->openStream(client, transfer);
  }
  std::optional<FileSendStream> stream = co_await std::move(opening);
  if (!stream || stream->chunkBytes <= 0) {
    auto self = weak.lock();
    if (!self) co_return;
    TavrelLogSink::emit("TavrelMac:client=%@ clipboard mirror has no file stream — sent as a message",
                        client.shortID());
    self->onControl(client, msg::ClipboardText{text});
    if (auto lane = self->lanes_.find(client); lane != self->lanes_.end() && lane->second.transfer == transfer) {
      lane->second.transfer.reset();
      self->next(client);
    }
    co_return;
  }
  const auto chunk = static_cast<std::size_t>(stream->chunkBytes);
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::size_t count = std::min(chunk, text.size() - at);
    Task<bool> writing = stream->write(ByteBuffer(Bytes(text.begin() + static_cast<std::ptrdiff_t>(at),
                                                        text.begin() + static_cast<std::ptrdiff_t>(at + count))));
    const bool written = co_await std::move(writing);
    const bool cancelled = co_await currentCancelled();
    if (!written || cancelled || weak.expired()) {
      Task<void> aborting = stream->abort();
      co_await std::move(aborting);
      co_return;
    }
  }
  const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  Task<void> finishing = stream->finish(Bytes(digest.begin(), digest.end()));
  co_await std::move(finishing);
  auto self = weak.lock();
  if (!self) co_return;
  TavrelLogSink::emit("TavrelMac:client=%@ clipboard mirrored on the file lane bytes=%d", client.shortID(),
                      static_cast<long long>(text.size()));
  const auto lane = self->lanes_.find(client);
  if (lane == self->lanes_.end() || lane->second.transfer != transfer) co_return;
  // The next text waits for the client's answer, but not for ever.
  lane->second.answerWait = self->main_.postAfter(kAnswerWait, [weak, client, transfer] {
    auto self = weak.lock();
    if (!self) return;
    const auto lane = self->lanes_.find(client);
    if (lane == self->lanes_.end() || lane->second.transfer != transfer) return;
    lane->second.transfer.reset();
    self->next(client);
  });
}

bool HostClipboardMirrorLaneService::noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) {
  requireOn(main_);
  const auto found = lanes_.find(client);
  if (found == lanes_.end() || found->second.transfer != transferID) return false;
  switch (status.state) {
    case FileTransferState::accepted:
    case FileTransferState::receiving:
      return true;
    case FileTransferState::rejected:
    case FileTransferState::failed:
      TavrelLogSink::emit("TavrelMac:client=%@ clipboard mirror refused by the device — %@", client.shortID(),
                          loggableText(status.message));
      found->second.task.cancel();
      break;
    case FileTransferState::completed:
      break;
  }
  found->second.transfer.reset();
  next(client);
  return true;
}

void HostClipboardMirrorLaneService::peerDropped(HostClientID client) {
  const auto found = lanes_.find(client);
  if (found == lanes_.end()) return;
  found->second.task.cancel();
  found->second.answerWait.cancel();
  lanes_.erase(found);
}

}  // namespace tavrel
