// Nearby pairing on hostile scripts: the first byte of each step picks what happens (a client's
// message decoded from the step's bytes; a hello built of them from one of a few phones, with
// a key of the right length; a confirmation; the person at this computer accepting or
// cancelling; a client leaving; the pairing window opening or closing; the identity failing;
// time passing), the rest is that step's bytes. The session around the pairing is a small
// fake that holds what the real one would. After every step: at most one pairing, held by a
// client that is here; a phone trusted only when both sides confirmed the code made for it,
// and the window closed then; nothing sent to a client that was closed or is gone; every
// refusal names its reason.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/manual_scheduler.h"
#include "core/protocol/tavrel_binary_codec.h"
#include "host/session/nearby_pairing.h"

using namespace tavrel;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kOwnEndpoint(64, 'a');
const std::string kOwnFingerprint(64, 'f');
// Three phones a script can speak for; a fourth name is whatever the bytes say.
const std::string kPhones[] = {std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};

class Session final : public NearbyPairing::Context {
 public:
  struct Client {
    std::optional<std::string> phone;
    std::optional<ClientDeviceKind> kind;
    bool closing = false;
  };
  struct Trusted {
    std::string phone;
    std::string name;
  };

  explicit Session(ManualScheduler& main) : main_(main) {}

  void attach(NearbyPairing& pairing, const Tracked<std::optional<NearbyPairingPrompt>>& pending) {
    pairing_ = &pairing;
    pending_ = &pending;
  }

  bool pairingWindowOpen() const override { return windowOpen; }
  void closePairingWindow() override {
    windowOpen = false;
    pairing_->cancel("Pairing window closed on the computer");
  }
  void closePairingWindowIfExpired() override {
    if (windowOpen && !pending_->get() && main_.wallNow() >= windowEnds) closePairingWindow();
  }
  bool isInDenyCooldown(const std::string& phone) override { return denied.contains(phone); }
  void trust(const std::string& phone, const std::string& name, std::optional<ClientDeviceKind>) override {
    // Only the phone whose code both sides confirmed, the one its client said it is.
    const auto& pending = pending_->get();
    check(pending && pending->phoneConfirmed && pending->macAccepted);
    check(clients.contains(pending->id) && clients[pending->id].phone == phone);
    check(windowOpen);
    trusted.push_back({phone, name});
  }
  std::optional<std::string> ownEndpointID() override {
    return identityWorks ? std::optional(kOwnEndpoint) : std::nullopt;
  }
  std::optional<Bytes> sign(ByteView payload) override {
    if (!identityWorks) return std::nullopt;
    return Bytes(64, static_cast<std::uint8_t>(payload.size()));
  }
  std::optional<Bytes> nonce() override { return Bytes(32, static_cast<std::uint8_t>(++nonces_)); }
  std::optional<std::string> ownMachineFingerprint() override { return kOwnFingerprint; }
  std::string hostDisplayName() override { return "This computer"; }
  bool clientKnown(HostClientID client) override { return clients.contains(client); }
  void setPhoneEndpointID(HostClientID client, const std::string& phone) override {
    check(clients.contains(client) && !clients[client].closing);
    clients[client].phone = phone;
  }
  std::optional<std::string> phoneEndpointID(HostClientID client) override {
    check(clients.contains(client));
    return clients[client].phone;
  }
  std::optional<ClientDeviceKind> deviceKind(HostClientID client) override {
    check(clients.contains(client));
    return clients[client].kind;
  }
  void endHandshake(HostClientID client) override { check(clients.contains(client)); }
  void send(const TavrelMessage& message, HostClientID to) override {
    check(clients.contains(to) && !clients[to].closing);
    check(message.is<msg::PairingChallenge>());
    const auto& challenge = *message.getIf<msg::PairingChallenge>();
    check(challenge.macEndpointID == kOwnEndpoint && challenge.nonce.size() == 32 &&
          challenge.macEphPublic.size() == 32);
  }
  // As the transport does: the message goes out, then the connection ends and the client
  // leaves the session a turn later.
  void sendAndClose(const TavrelMessage& message, HostClientID to, const std::string& reason) override {
    check(clients.contains(to) && !reason.empty());
    check(!clients[to].closing);
    if (const auto* reject = message.getIf<msg::PairingReject>()) check(!reject->reason.empty());
    if (message.is<msg::PairingComplete>()) ++completed;
    clients[to].closing = true;
    main_.post([this, to] {
      clients.erase(to);
      pairing_->clientRemoved(to);
    });
  }
  std::optional<std::string> status() override { return status_; }
  void setStatus(std::optional<std::string> text) override { status_ = std::move(text); }
  void paired(const std::string& name) override { lastPaired = name; }

  bool windowOpen = true;
  double windowEnds = 0;
  bool identityWorks = true;
  std::set<std::string> denied;
  std::map<HostClientID, Client> clients;
  std::vector<Trusted> trusted;
  int completed = 0;
  std::optional<std::string> lastPaired;

 private:
  ManualScheduler& main_;
  NearbyPairing* pairing_ = nullptr;
  const Tracked<std::optional<NearbyPairingPrompt>>* pending_ = nullptr;
  std::optional<std::string> status_;
  int nonces_ = 0;
};

// One of a handful of fixed identifiers, so that a script reaches the same client again.
HostClientID clientOf(std::uint8_t pick) {
  HostClientID client;
  client.uuid.bytes[0] = 1;
  client.uuid.bytes[15] = static_cast<std::uint8_t>(pick % 4);
  return client;
}

msg::PairingHello helloOf(std::uint8_t pick, ByteView bytes) {
  msg::PairingHello hello;
  hello.phoneEndpointID = kPhones[pick % 3];
  hello.phoneEphPublic.assign(32, 0);
  for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) hello.phoneEphPublic[i] = bytes[i];
  if (pick & 0x10) hello.phoneEphPublic.resize(bytes.size() % 40);
  hello.phoneDisplayName = bytes.size() > 32 ? std::string(bytes.begin() + 32, bytes.end()) : "Phone";
  if (pick & 0x20) hello.machineFingerprint = (pick & 0x40) ? kOwnFingerprint : std::string(64, 'e');
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualScheduler main;
  Session session(main);
  Tracked<std::optional<NearbyPairingPrompt>> pending;
  Tracked<std::shared_ptr<const crypto::X25519PrivateKey>> ephemeral;
  Tracked<std::optional<TimerHandle>> timeout;
  NearbyPairing pairing(main, session, {pending, ephemeral, timeout});
  session.attach(pairing, pending);
  session.windowEnds = main.wallNow() + 180;

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] % 96, size - at - 2);
    const ByteView bytes(data + at + 2, length);
    at += 2 + length;
    const HostClientID client = clientOf(op >> 4);
    // A client speaks only while it is here: the transport reports it before its first word.
    auto arrive = [&] {
      if (!session.clients.contains(client)) session.clients[client] = {};
      return !session.clients[client].closing;
    };
    main.post([&, op, bytes, client] {
      switch (op % 10) {
        case 0: {
          if (!arrive()) break;
          auto decoded = TavrelBinaryCodec::decode(bytes);
          if (!decoded) break;
          if (const auto* hello = decoded->getIf<msg::PairingHello>()) {
            pairing.hello(*hello, client);
          } else if (decoded->is<msg::PairingConfirm>()) {
            pairing.confirm(client);
          }
          break;
        }
        case 1:
          if (arrive()) pairing.hello(helloOf(op >> 2, bytes), client);
          break;
        case 2:
          if (arrive()) pairing.confirm(client);
          break;
        case 3:
          pairing.accept();
          break;
        case 4:
          pairing.cancel(bytes.empty() ? "Declined" : std::string(bytes.begin(), bytes.end()));
          break;
        case 5:
          if (session.clients.erase(client)) pairing.clientRemoved(client);
          break;
        case 6:
          // The person opens the window again, or closes it.
          if (op & 0x10) {
            session.windowOpen = true;
            session.windowEnds = main.wallNow() + 180;
          } else if (session.windowOpen) {
            session.closePairingWindow();
          }
          break;
        case 7:
          session.identityWorks = (op & 0x10) != 0;
          break;
        case 8:
          if (!bytes.empty()) session.denied.insert(kPhones[bytes[0] % 3]);
          break;
        default:
          break;
      }
    });
    const int completedBefore = session.completed;
    main.runUntilIdle();
    if ((op % 10) == 9) main.advance(bytes.empty() ? 1.0 : bytes[0]);

    // The pairing is held by a client that is here and has not been closed.
    if (const auto& prompt = pending.get()) {
      check(session.clients.contains(prompt->id) && !session.clients[prompt->id].closing);
      check(prompt->code.size() == 7 && prompt->code[3] == ' ');
      check(ephemeral.get() != nullptr);
      check(session.clients[prompt->id].phone.has_value());
    } else {
      check(ephemeral.get() == nullptr);
    }
    // Every completion trusted exactly one phone, and closed the window.
    check(session.completed == static_cast<int>(session.trusted.size()));
    if (session.completed > completedBefore) check(!session.windowOpen && session.lastPaired);
  }
  main.runUntilIdle();
  return 0;
}
