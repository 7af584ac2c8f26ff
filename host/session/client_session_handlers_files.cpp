// Files sent to a client: the stream a sending service writes into, over the client's LAN file
// lane (held a window ahead of what the device confirmed), its control connection, or the
// peer-to-peer transport's own file stream.
#include <memory>
#include <utility>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

using PeerTransport = HostSessionService::PeerTransport;
using Weak = std::weak_ptr<HostSessionService>;

constexpr double kLanPollSeconds = 0.1;

// What one stream holds; fixed at opening but for `sent`, which only the stream's own writes
// advance (the sender never has two of them in flight).
struct OpenStream {
  Weak session;
  HostClientID client;
  Uuid transfer;
  bool onLane = false;
  std::shared_ptr<FileSendAcknowledgements> book;  // present only on the lane
  std::uint64_t sent = 0;
};

Task<bool> writeChunk(std::shared_ptr<OpenStream> stream, ByteBuffer chunk) {
  if (stream->session.expired()) co_return false;
  const std::uint64_t count = chunk.size();
  if (stream->book) {
    const CancellationToken cancel = co_await currentToken();
    FirstAnswer<bool> room =
        stream->book->waitForRoom(stream->transfer, stream->sent + count, TavrelConstants::fileSendUnacknowledgedWindow,
                                  TavrelConstants::fileTransferStallTimeout, cancel);
    const bool roomy = co_await room;
    if (!roomy) {
      // A cancelled sender stops without blaming the device.
      const bool cancelled = co_await currentCancelled();
      if (!cancelled) {
        TavrelLogSink::emit("TavrelMac:client=%@ fileSend — the device took nothing more for %.0fs",
                            stream->client.shortID(), TavrelConstants::fileTransferStallTimeout);
      }
      co_return false;
    }
  }
  Task<bool> sending;
  {
    auto s = stream->session.lock();
    if (!s) co_return false;
    // The lane seals the chunk straight from the bytes read; the control connection takes a message.
    sending = stream->onLane
                  ? s->lanNetwork->sendFileLaneChunk(stream->client, stream->transfer, stream->sent, std::move(chunk))
                  : s->lanNetwork->sendFileChunk(stream->client,
                                                 msg::FileChunk{stream->transfer, stream->sent, chunk.toBytes()}, true);
  }
  const bool sent = co_await std::move(sending);
  if (sent) stream->sent += count;
  co_return sent;
}

Task<void> finishStream(std::shared_ptr<OpenStream> stream, Bytes sha256) {
  // Releases a write still waiting for room.
  if (stream->book) stream->book->end(stream->transfer);
  auto s = stream->session.lock();
  if (!s) co_return;
  if (!stream->onLane) {
    s->send(msg::FileEnd{stream->transfer, std::move(sha256)}, stream->client);
    co_return;
  }
  Task<bool> ending = s->lanNetwork->sendFileLaneMessage(stream->client, msg::FileEnd{stream->transfer, sha256});
  s.reset();
  const bool ended = co_await std::move(ending);
  if (ended) co_return;
  // The lane refused the real end: abandon the transfer where the device still listens.
  if (auto again = stream->session.lock()) again->send(msg::FileEnd{stream->transfer, Bytes{}}, stream->client);
}

bool stillOnLAN(const HostSessionService& service, HostClientID client) {
  return service.clientTransport(client) == PeerTransport::lan;
}

}  // namespace

std::shared_ptr<FileSendAcknowledgements> ClientSessionHandlers::fileSendAcknowledgements(HostSessionService& service,
                                                                                   HostClientID client) {
  requireOn(service.mainActor());
  ClientSession* const clientState = service.findClientSession(client);
  if (clientState && clientState->fileSendAcks()) return clientState->fileSendAcks();
  auto book = FileSendAcknowledgements::make(service.mainActor());
  // A client removed while its lane was awaited keeps no book: no acknowledgement can reach it.
  if (clientState) clientState->setFileSendAcks(book);
  return book;
}

Task<bool> ClientSessionHandlers::waitForFileLane(Weak session, HostClientID client, bool wait) {
  double deadline = 0;
  {
    auto s = session.lock();
    if (!s) co_return false;
    if (s->lanNetwork->hasOpenFileLane(client)) co_return true;
    if (!wait) co_return false;
    deadline = s->mainActor().clock().wallNow() + TavrelConstants::fileLaneReadyWait;
  }
  for (;;) {
    {
      auto s = session.lock();
      if (!s) co_return false;
      if (s->mainActor().clock().wallNow() >= deadline) break;
    }
    // A cancelled wait ends here: polling on would spin without pausing until the deadline.
    const bool paused = co_await sleep(kLanPollSeconds);
    if (!paused) co_return false;
    auto s = session.lock();
    if (!s || !stillOnLAN(*s, client)) co_return false;
    if (s->lanNetwork->hasOpenFileLane(client)) co_return true;
  }
  TavrelLogSink::emit("TavrelMac:client=%@ fileSend — no file lane after %.0fs", client.shortID(),
                      TavrelConstants::fileLaneReadyWait);
  co_return false;
}

Task<std::optional<FileSendStream>> ClientSessionHandlers::openFileSendStream(Weak session, HostClientID client,
                                                                      Uuid transferID) {
  bool wait = false;
  {
    auto s = session.lock();
    if (!s) co_return std::nullopt;
    const auto transport = s->clientTransport(client);
    if (!transport) co_return std::nullopt;
    if (*transport == PeerTransport::p2p) {
      Task<std::optional<FileSendStream>> opening = s->p2pTransport->openFileStream(client, transferID);
      s.reset();
      std::optional<FileSendStream> stream = co_await std::move(opening);
      co_return stream;
    }
    const ClientSession* const clientState = s->findClientSession(client);
    wait = clientState && clientState->hasFeature(ClientFeatures::lanFileLane);
  }
  Task<bool> waiting = waitForFileLane(session, client, wait);
  const bool onLane = co_await std::move(waiting);
  // A cancelled opening opens nothing: the sender gives the transfer up instead of starting
  // it on the control connection.
  const bool cancelled = co_await currentCancelled();
  if (cancelled) co_return std::nullopt;
  auto s = session.lock();
  if (!s) co_return std::nullopt;

  auto stream = std::make_shared<OpenStream>();
  stream->session = session;
  stream->client = client;
  stream->transfer = transferID;
  stream->onLane = onLane;
  if (onLane) {
    stream->book = fileSendAcknowledgements(*s, client);
    stream->book->begin(transferID);
  }
  TavrelLogSink::emit("TavrelMac:client=%@ fileSend on %@%@", client.shortID(),
                      onLane ? "the file lane" : "the control connection", "");
  FileSendStream out;
  out.chunkBytes = onLane ? TavrelConstants::fileChunkBytesLANLane : TavrelConstants::fileChunkBytesLAN;
  out.write = [stream](ByteBuffer chunk) { return writeChunk(stream, std::move(chunk)); };
  out.finish = [stream](Bytes sha256) { return finishStream(stream, std::move(sha256)); };
  co_return out;
}

Task<std::optional<FileSendStream>> ClientSessionHandlers::openFileStream(HostClientID client, Uuid transferID) {
  return openFileSendStream(session_, client, transferID);
}

}  // namespace tavrel
