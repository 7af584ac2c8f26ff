#include "core/protocol/lan_file_lane_framing.h"

#include <algorithm>
#include <limits>

#include "base/crypto/random.h"
#include "core/protocol/binary_reader.h"
#include "core/protocol/tavrel_binary_codec.h"

namespace tavrel {
namespace {

using Failure = LANFileLaneCrypto::Failure;
using LaneError = LANFileLaneCrypto::LaneError;

std::unexpected<Failure> fail(LaneError error) { return std::unexpected(Failure{error}); }
std::unexpected<Failure> fail(LANSessionCrypto::SessionError error) { return std::unexpected(Failure{error}); }

// The label and the token: what hello and accept seal.
crypto::SecretBytes proof(std::string_view label, ByteView token) {
  crypto::SecretBytes out(label.size() + token.size());
  std::copy(label.begin(), label.end(), out.data());
  std::copy(token.begin(), token.end(), out.data() + label.size());
  return out;
}

bool isFileMessage(const TavrelMessage& message) {
  return message.is<msg::FileChunk>() || message.is<msg::FileEnd>();
}

// Opens a handshake blob and checks that it seals `label` and `token`.
std::expected<void, Failure> verifyProof(ByteView blob, std::string_view label, ByteView token,
                                         LANFileLaneCrypto& crypto, LANFileLaneCrypto::Direction direction) {
  if (blob.size() < LANSessionCrypto::sealOverhead) return fail(LANSessionCrypto::SessionError::invalidSealedBlob);
  crypto::SecretBytes opened(blob.size() - LANSessionCrypto::sealOverhead);
  if (auto ok = crypto.openInto(blob, direction, opened.mutableView()); !ok) return fail(ok.error());
  if (!crypto::constantTimeEqual(opened, proof(label, token))) return fail(LaneError::badHandshake);
  return {};
}

}  // namespace

std::expected<crypto::SecretBytes, crypto::CryptoError> LANFileLaneFraming::makeToken() {
  return crypto::randomSecret(tokenByteCount);
}

std::expected<Bytes, Failure> LANFileLaneFraming::helloBody(ByteView token, LANFileLaneCrypto& crypto) {
  const auto plaintext = proof(LinkLabels::fileLaneHello, token);
  Bytes body(magic.size() + token.size() + plaintext.size() + LANSessionCrypto::sealOverhead);
  std::copy(magic.begin(), magic.end(), body.begin());
  std::copy(token.begin(), token.end(), body.begin() + magic.size());
  const auto blob = std::span(body).subspan(magic.size() + token.size());
  if (auto sealed = crypto.sealInto(plaintext, Direction::clientToHost, blob); !sealed) return fail(sealed.error());
  return body;
}

std::optional<ByteView> LANFileLaneFraming::claimedToken(ByteView hello) {
  if (hello.size() < minimumClaimingHello) return std::nullopt;
  if (!std::equal(magic.begin(), magic.end(), hello.begin())) return std::nullopt;
  return hello.subspan(magic.size(), tokenByteCount);
}

std::expected<void, Failure> LANFileLaneFraming::verifyHello(ByteView hello, ByteView token,
                                                            LANFileLaneCrypto& crypto) {
  const auto claimed = claimedToken(hello);
  if (!claimed || !crypto::constantTimeEqual(*claimed, token)) return fail(LaneError::badHandshake);
  return verifyProof(hello.subspan(magic.size() + tokenByteCount), LinkLabels::fileLaneHello, token, crypto,
                     Direction::clientToHost);
}

std::expected<Bytes, Failure> LANFileLaneFraming::acceptBody(ByteView token, LANFileLaneCrypto& crypto) {
  auto sealed = crypto.seal(proof(LinkLabels::fileLaneAccept, token), Direction::hostToClient);
  if (!sealed) return fail(sealed.error());
  return std::move(*sealed);
}

std::expected<void, Failure> LANFileLaneFraming::verifyAccept(ByteView accept, ByteView token,
                                                             LANFileLaneCrypto& crypto) {
  return verifyProof(accept, LinkLabels::fileLaneAccept, token, crypto, Direction::hostToClient);
}

std::expected<Bytes, Failure> LANFileLaneFraming::frame(const TavrelMessage& message, LANFileLaneCrypto& crypto,
                                                        Direction direction) {
  if (!isFileMessage(message)) return fail(LaneError::notAFileMessage);
  const Bytes encoded = TavrelBinaryCodec::encode(message);
  const std::size_t blobSize = encoded.size() + LANSessionCrypto::sealOverhead;
  Bytes frame(4 + blobSize);
  for (int i = 0; i < 4; ++i) frame[i] = std::uint8_t(blobSize >> (8 * i));
  if (auto sealed = crypto.sealInto(encoded, direction, std::span(frame).subspan(4)); !sealed) {
    return fail(sealed.error());
  }
  return frame;
}

std::expected<ByteBuffer, Failure> LANFileLaneFraming::chunkFrame(Uuid transferID, std::uint64_t offset, ByteView bytes,
                                                             LANFileLaneCrypto& crypto, Direction direction) {
  // The encoding of a chunk ends with its data's u32 length and the data: encoded empty, the
  // length is patched in and the data sealed behind it.
  Bytes head = TavrelBinaryCodec::encode(msg::FileChunk{transferID, offset, {}});
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - head.size() - LANSessionCrypto::sealOverhead) {
    return fail(LANSessionCrypto::SessionError::invalidSealedBlob);
  }
  const auto count = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) head[head.size() - 4 + i] = std::uint8_t(count >> (8 * i));
  const std::size_t blobSize = head.size() + bytes.size() + LANSessionCrypto::sealOverhead;
  // Every byte is written below: no zero fill first.
  ByteBuffer::Draft frame(4 + blobSize);
  for (int i = 0; i < 4; ++i) frame.bytes()[i] = std::uint8_t(blobSize >> (8 * i));
  if (auto sealed = crypto.sealInto(head, bytes, direction, frame.bytes().subspan(4)); !sealed) {
    return fail(sealed.error());
  }
  return std::move(frame).finish();
}

namespace {

// Opened into storage that the decryption fills whole.
std::expected<ByteBuffer, Failure> opened(ByteView body, LANFileLaneCrypto& crypto,
                                          LANFileLaneCrypto::Direction direction) {
  if (body.size() < LANSessionCrypto::sealOverhead) return fail(LANSessionCrypto::SessionError::invalidSealedBlob);
  ByteBuffer::Draft plaintext(body.size() - LANSessionCrypto::sealOverhead);
  if (auto ok = crypto.openInto(body, direction, plaintext.bytes()); !ok) return fail(ok.error());
  return std::move(plaintext).finish();
}

std::expected<TavrelMessage, Failure> decoded(const ByteBuffer& plaintext) {
  auto message = TavrelBinaryCodec::decode(plaintext);
  if (!message) return std::unexpected(Failure{message.error()});
  if (!isFileMessage(*message)) return fail(LaneError::notAFileMessage);
  return std::move(*message);
}

// A chunk's fields read as the codec reads them, its bytes left where they are; none when the
// plaintext is anything else or does not read whole (the codec then says why).
std::optional<SharedFileChunk> sharedChunk(const ByteBuffer& plaintext) {
  BinaryReader reader(plaintext);
  const auto type = reader.readUInt8();
  if (!type || *type != rawValue(TavrelMessageType::fileChunk)) return std::nullopt;
  const auto transferID = reader.readUuid();
  if (!transferID) return std::nullopt;
  const auto offset = reader.readUInt64();
  if (!offset) return std::nullopt;
  auto bytes = reader.readDataNoCopy();
  if (!bytes) return std::nullopt;
  return SharedFileChunk{*transferID, *offset, std::move(*bytes)};
}

}  // namespace

std::expected<TavrelMessage, Failure> LANFileLaneFraming::message(ByteView body, LANFileLaneCrypto& crypto,
                                                                  Direction direction) {
  auto plaintext = opened(body, crypto, direction);
  if (!plaintext) return std::unexpected(plaintext.error());
  return decoded(*plaintext);
}

std::expected<LANFileLaneFraming::Received, Failure> LANFileLaneFraming::received(ByteView body,
                                                                                 LANFileLaneCrypto& crypto,
                                                                                 Direction direction) {
  auto plaintext = opened(body, crypto, direction);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (auto chunk = sharedChunk(*plaintext)) return Received(std::move(*chunk));
  auto message = decoded(*plaintext);
  if (!message) return std::unexpected(message.error());
  return Received(std::move(*message));
}

}  // namespace tavrel
