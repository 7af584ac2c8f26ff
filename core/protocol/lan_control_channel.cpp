#include "core/protocol/lan_control_channel.h"

#include <span>
#include <utility>

#include "core/protocol/link_seal.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

std::string protocolError(std::string_view what) { return "Protocol error: " + std::string(what); }

}  // namespace

LANControlChannel::LANControlChannel(End end, std::int64_t maxFrameBytes) : end_(end), framer_(maxFrameBytes) {}

void LANControlChannel::beginHandshake(std::shared_ptr<LANSessionCrypto> keys) {
  keys_ = std::move(keys);
  phase_ = keys_ ? Phase::handshaking : Phase::plain;
}

bool LANControlChannel::arm() {
  if (!keys_) return false;
  phase_ = Phase::armed;
  return true;
}

void LANControlChannel::wipe() {
  keys_.reset();
  phase_ = Phase::plain;
}

std::expected<std::vector<ByteBuffer>, TavrelProtocolError> LANControlChannel::frames(const ByteBuffer& read) {
  return framer_.append(read);
}

std::expected<LANControlChannel::Inbound, std::string> LANControlChannel::openInbound(const ByteBuffer& body) const {
  const bool sealed = keys_ && looksSealed(body.view());
  ByteBuffer plain = body;
  if (sealed) {
    // Opened straight into the buffer the decoder keeps slices of: one allocation, and no
    // zero-fill of bytes the decryption overwrites.
    ByteBuffer::Draft opened(body.size() - LANSessionCrypto::tcpBodyOverhead);
    auto done = keys_->openInto(receiveDirection(), body.view().subspan(1), opened.bytes());
    if (!done) return std::unexpected(protocolError(LANSessionCrypto::describe(done.error())));
    plain = std::move(opened).finish();
  } else if (end_ == End::host && phase_ == Phase::armed) {
    return std::unexpected(protocolError(LANSessionCrypto::describe(LANSessionCrypto::SessionError::invalidSealedBlob)));
  }
  auto decoded = TavrelBinaryCodec::decode(plain);
  if (!decoded) {
    if (decoded.error().kind == TavrelProtocolError::Kind::unsupportedMessageType) {
      return Unsupported{static_cast<std::uint8_t>(decoded.error().value)};
    }
    return std::unexpected(protocolError(decoded.error().description()));
  }
  // Once keys are in use the host sends only its session accept plain (a re-key).
  if (end_ == End::device && keys_ && !sealed && !decoded->is<msg::LanSessionAccept>()) {
    return std::unexpected(protocolError(LANSessionCrypto::describe(LANSessionCrypto::SessionError::invalidSealedBlob)));
  }
  return Received{std::move(*decoded), sealed};
}

std::expected<Bytes, LANSessionCrypto::SessionError> LANControlChannel::frame(const TavrelMessage& message,
                                                                              bool sealed) const {
  if (!sealed || !keys_) return TavrelBinaryCodec::encodeWithLengthPrefix(message);
  // The body is encoded where its ciphertext goes (after the length, the marker and the
  // nonce, with room for the tag) and sealed in place.
  constexpr std::size_t prefix = TCPMessageFramer::lengthPrefixBytes;
  constexpr std::size_t head = prefix + 1 + link_seal::kNonceSize;
  Bytes frame;
  TavrelBinaryCodec::encode(message, frame, {.front = head, .back = link_seal::kTagSize});
  const std::size_t bodySize = frame.size() - head;
  frame.resize(frame.size() + link_seal::kTagSize);
  frame[prefix] = LANSessionCrypto::sealedTCPMarker;
  auto done = keys_->sealInto(sendDirection(), ByteView(frame).subspan(head, bodySize),
                              std::span(frame).subspan(prefix + 1));
  if (!done) return std::unexpected(done.error());
  TavrelBinaryCodec::fillLengthPrefix(frame);
  return frame;
}

}  // namespace tavrel
