// The LAN control channel's sealed/plain switch on a hostile script: the first byte of each
// step picks what happens (the session begun with fresh keys, armed, wiped; a device's message
// sent plain or sealed; raw bytes read as a body; a read of arbitrary bytes through the framer),
// the rest is that step's bytes. After every step the host end must hold to its phase:
// nothing but sealed bodies once armed, nothing opened as sealed while plain, every message the
// device sealed with the same keys read back whole and marked sealed, and a body that fails to
// open ends the connection with a reason, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/protocol/lan_control_channel.h"

using namespace tavrel;

namespace {

struct Keys {
  std::shared_ptr<LANSessionCrypto> host;
  std::shared_ptr<LANSessionCrypto> device;
};

// Keys of a session both ends derived, made from the script's own byte so runs repeat.
Keys makeKeys(std::uint8_t seed) {
  const Bytes transcript(32, seed);
  const auto hostEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  const auto deviceEph = *LANSessionCrypto::generateEphemeralPrivateKey();
  return {*LANSessionCrypto::deriveSession(hostEph, LANSessionCrypto::publicKeyBytes(deviceEph), transcript),
          *LANSessionCrypto::deriveSession(deviceEph, LANSessionCrypto::publicKeyBytes(hostEph), transcript)};
}

// A message the device may send, its text made of the step's bytes (as letters: text a
// device may not send is the codec target's business).
TavrelMessage messageOf(std::uint8_t pick, ByteView bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text.push_back(static_cast<char>('a' + b % 26));
  switch (pick % 5) {
    case 0: return msg::Ping{};
    case 1: return msg::TypeText{text};
    case 2: return msg::ClipboardText{text};
    case 3: return msg::LanSessionAck{};
    default: return msg::SetCurtain{(pick & 8) != 0};
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LANControlChannel host(LANControlChannel::End::host, 4096);
  LANControlChannel device(LANControlChannel::End::device, 4096);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] % 64, size - at - 2);
    const ByteView bytes(data + at + 2, length);
    at += 2 + length;
    switch (op % 6) {
      case 0: {
        const Keys keys = makeKeys(op);
        host.beginHandshake(keys.host);
        device.beginHandshake(keys.device);
        check(host.phase() == LANControlChannel::Phase::handshaking);
        break;
      }
      case 1:
        check(host.arm() == (host.keys() != nullptr));
        device.arm();
        break;
      case 2:
        host.wipe();
        device.wipe();
        check(host.phase() == LANControlChannel::Phase::plain && !host.keys());
        break;
      case 3: {
        const bool sealed = (op & 0x40) != 0 && device.keys();
        const TavrelMessage message = messageOf(op >> 3, bytes);
        auto frame = device.frame(message, sealed);
        if (!frame) break;
        // The body behind the length word, straight to the opener: the framer's own stream
        // is the last step's business (it may hold a broken length from raw reads).
        check(frame->size() >= 4);
        auto inbound = host.openInbound(ByteBuffer(Bytes(frame->begin() + 4, frame->end())));
        if (host.phase() == LANControlChannel::Phase::armed && !sealed) {
          check(!inbound);
        } else if (host.phase() == LANControlChannel::Phase::plain && sealed) {
          // Keys the host no longer holds: it cannot have opened the body.
          check(!inbound || !std::get_if<LANControlChannel::Received>(&*inbound) ||
                !std::get<LANControlChannel::Received>(*inbound).sealed);
        } else if (inbound && std::get_if<LANControlChannel::Received>(&*inbound) && host.keys() == nullptr) {
          check(!std::get<LANControlChannel::Received>(*inbound).sealed);
        } else if (sealed && host.keys()) {
          check(inbound.has_value());
          const auto* received = std::get_if<LANControlChannel::Received>(&*inbound);
          check(received && received->sealed && received->message == message);
        }
        break;
      }
      case 4: {
        auto inbound = host.openInbound(ByteBuffer(Bytes(bytes.begin(), bytes.end())));
        if (!inbound) {
          check(!inbound.error().empty());
        } else if (const auto* received = std::get_if<LANControlChannel::Received>(&*inbound)) {
          check(!received->sealed || host.keys() != nullptr);
          check(received->sealed || host.phase() != LANControlChannel::Phase::armed);
        }
        break;
      }
      default: {
        auto bodies = host.frames(ByteBuffer(Bytes(bytes.begin(), bytes.end())));
        if (!bodies) return 0;  // a framing error ends the connection
        for (const auto& body : *bodies) {
          auto inbound = host.openInbound(body);
          if (inbound) {
            if (const auto* received = std::get_if<LANControlChannel::Received>(&*inbound)) {
              check(received->sealed || host.phase() != LANControlChannel::Phase::armed);
            }
          }
        }
        break;
      }
    }
  }
  return 0;
}
