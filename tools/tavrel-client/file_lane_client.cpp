#include "tools/tavrel-client/file_lane_client.h"

#include <utility>

#include "core/protocol/lan_file_lane_framing.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "core/protocol/tavrel_constants.h"
#include "core/protocol/tavrel_network_parameters.h"

namespace tavrel {
namespace {

constexpr std::size_t kReadBytes = static_cast<std::size_t>(TavrelConstants::fileLaneUnacknowledgedBytesCap);

}  // namespace

std::expected<std::shared_ptr<FileLaneClient>, LANFileLaneCrypto::Failure> FileLaneClient::dial(
    SocketFactory& sockets, Executor& executor, NetEndpoint host, ByteView token, const LANSessionCrypto& session,
    Events events) {
  auto crypto = session.makeFileLaneCrypto(token);
  if (!crypto) return std::unexpected(LANFileLaneCrypto::Failure{crypto.error()});
  auto hello = LANFileLaneFraming::helloBody(token, **crypto);
  if (!hello) return std::unexpected(hello.error());
  std::shared_ptr<FileLaneClient> client(
      new FileLaneClient(std::move(*crypto), Bytes(token.begin(), token.end()), std::move(events)));
  client->connection_ = sockets.dial(std::move(host), tcpParameters(TavrelNetworkParameters::fileLane(true)));
  client->connection_->setStateHandler([weak = client->weak_from_this()](TcpConnection::State state,
                                                                         const std::optional<NetError>& error) {
    auto self = weak.lock();
    if (self && state == TcpConnection::State::failed) {
      self->end("connection failed: " + (error ? error->description() : std::string("unknown error")));
    }
  });
  client->connection_->start(executor);
  // Queued until the dial connects; nothing else may precede it.
  client->connection_->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(*hello))));
  client->read();
  return client;
}

FileLaneClient::FileLaneClient(std::shared_ptr<LANFileLaneCrypto> crypto, Bytes token, Events events)
    : crypto_(std::move(crypto)),
      token_(std::move(token)),
      events_(std::move(events)),
      framer_(TavrelConstants::fileLaneMaxFrameBytes) {}

FileLaneClient::~FileLaneClient() {
  if (connection_) connection_->cancel();
}

std::expected<void, LANFileLaneCrypto::Failure> FileLaneClient::send(const TavrelMessage& message,
                                                                      TcpConnection::SendCompletion completion) {
  // Sealing and handing over stay together under the lock, so frames leave in counter order
  // whichever threads send.
  std::lock_guard lock(mutex_);
  auto frame = LANFileLaneFraming::frame(message, *crypto_, LANFileLaneCrypto::Direction::clientToHost);
  if (!frame) return std::unexpected(frame.error());
  connection_->send(ByteBuffer(std::move(*frame)), std::move(completion));
  return {};
}

std::expected<void, LANFileLaneCrypto::Failure> FileLaneClient::sendChunk(Uuid transferID, std::uint64_t offset,
                                                                           ByteView bytes,
                                                                           TcpConnection::SendCompletion completion) {
  std::lock_guard lock(mutex_);
  auto frame = LANFileLaneFraming::chunkFrame(transferID, offset, bytes, *crypto_,
                                              LANFileLaneCrypto::Direction::clientToHost);
  if (!frame) return std::unexpected(frame.error());
  connection_->send(std::move(*frame), std::move(completion));
  return {};
}

std::expected<void, LANFileLaneCrypto::Failure> FileLaneClient::sendAnyMessage(const TavrelMessage& message) {
  std::lock_guard lock(mutex_);
  const Bytes body = TavrelBinaryCodec::encode(message);
  auto sealed = crypto_->seal(body, LANFileLaneCrypto::Direction::clientToHost);
  if (!sealed) return std::unexpected(LANFileLaneCrypto::Failure{sealed.error()});
  connection_->send(ByteBuffer(TavrelBinaryCodec::encodeWithLengthPrefix(ByteView(*sealed))));
  return {};
}

void FileLaneClient::sendRaw(ByteBuffer bytes, TcpConnection::SendCompletion completion) {
  connection_->send(std::move(bytes), std::move(completion));
}

void FileLaneClient::pauseReading() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void FileLaneClient::close() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  connection_->cancel();
}

bool FileLaneClient::isAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void FileLaneClient::read() {
  {
    std::lock_guard lock(mutex_);
    if (paused_) return;
  }
  connection_->receive(1, kReadBytes, [weak = weak_from_this()](ByteBuffer bytes, bool isComplete,
                                                                const std::optional<NetError>& error) {
    if (auto self = weak.lock()) self->received(bytes, isComplete, error);
  });
}

void FileLaneClient::received(const ByteBuffer& bytes, bool isComplete, const std::optional<NetError>& error) {
  // The next read is asked for before these frames are opened, so the socket reads on
  // meanwhile; its answer waits on this queue behind them.
  if (!error && !isComplete) read();
  if (!bytes.empty()) {
    auto frames = framer_.append(bytes);
    if (!frames) {
      end("protocol error: " + frames.error().description());
      return;
    }
    for (const ByteBuffer& frame : *frames) {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        first = !accepted_;
      }
      if (first) {
        if (auto verified = LANFileLaneFraming::verifyAccept(frame.view(), token_, *crypto_); !verified) {
          end("accept did not verify (" + verified.error().description() + ")");
          return;
        }
        {
          std::lock_guard lock(mutex_);
          accepted_ = true;
        }
        if (events_.onAccepted) events_.onAccepted();
        continue;
      }
      auto message = LANFileLaneFraming::message(frame.view(), *crypto_, LANFileLaneCrypto::Direction::hostToClient);
      if (!message) {
        end("protocol error: " + message.error().description());
        return;
      }
      if (events_.onMessage) events_.onMessage(*message);
    }
  }
  if (error) {
    end("receive error: " + error->description());
  } else if (isComplete) {
    end("the host closed it");
  }
}

void FileLaneClient::end(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  connection_->cancel();
  if (events_.onClosed) events_.onClosed(reason);
}

}  // namespace tavrel
