#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "base/crypto/x25519.h"
#include "base/executor.h"
#include "base/tracked.h"
#include "core/models/client_capabilities.h"
#include "core/protocol/tavrel_message.h"
#include "host/ports/host_client_id.h"

namespace tavrel {

// The one nearby pairing waiting for both sides to confirm.
struct NearbyPairingPrompt {
  HostClientID id;
  std::string code;
  std::string phoneDisplayName;
  bool phoneConfirmed = false;
  bool macAccepted = false;
  bool operator==(const NearbyPairingPrompt&) const = default;
};

// Nearby pairing on the LAN: a phone's hello while the pairing window is open, the six-digit
// code both screens show, the phone's and this computer's confirmations, and the trust that
// follows both; a timeout, a cancel or the phone's leaving ends it without trust. At most one
// runs at a time. The observable state (the prompt the windows show, the computer's one-time
// key, the timeout) is the session service's; this object keeps it. Main actor.
class NearbyPairing {
 public:
  static constexpr double kTimeoutSeconds = 90.0;

  // What the pairing needs of the session service.
  class Context {
   public:
    virtual ~Context() = default;
    virtual bool pairingWindowOpen() const = 0;
    // Closes the window (and with it this pairing, through cancel()).
    virtual void closePairingWindow() = 0;
    // Closes the window when its time ran out while this pairing held it open.
    virtual void closePairingWindowIfExpired() = 0;
    virtual bool isInDenyCooldown(const std::string& phoneEndpointID) = 0;
    // The phone is trusted from now on.
    virtual void trust(const std::string& phoneEndpointID, const std::string& displayName,
                       std::optional<ClientDeviceKind> kind) = 0;
    // This computer's identity: its endpoint identifier, signatures with its node secret (none
    // when the secret is unavailable), and 32 bytes for a nonce (none when the secure random
    // source fails).
    virtual std::optional<std::string> ownEndpointID() = 0;
    virtual std::optional<Bytes> sign(ByteView payload) = 0;
    virtual std::optional<Bytes> nonce() = 0;
    virtual std::optional<std::string> ownMachineFingerprint() = 0;
    // The name the phone is told this computer has.
    virtual std::string hostDisplayName() = 0;
    // The client's record: the phone it says it is, and its kind. None for a client gone.
    virtual bool clientKnown(HostClientID client) = 0;
    virtual void setPhoneEndpointID(HostClientID client, const std::string& phoneEndpointID) = 0;
    virtual std::optional<std::string> phoneEndpointID(HostClientID client) = 0;
    virtual std::optional<ClientDeviceKind> deviceKind(HostClientID client) = 0;
    // The client took the pairing road: its LAN handshake (and its deadline) ends.
    virtual void endHandshake(HostClientID client) = 0;
    virtual void send(const TavrelMessage& message, HostClientID to) = 0;
    virtual void sendAndClose(const TavrelMessage& message, HostClientID to, const std::string& reason) = 0;
    // The status line: what it says, and the phone paired (its name).
    virtual std::optional<std::string> status() = 0;
    virtual void setStatus(std::optional<std::string> text) = 0;
    virtual void paired(const std::string& phoneDisplayName) = 0;
  };

  // The state the session service observes.
  struct State {
    Tracked<std::optional<NearbyPairingPrompt>>& pending;
    Tracked<std::shared_ptr<const crypto::X25519PrivateKey>>& ephemeral;
    Tracked<std::optional<TimerHandle>>& timeoutWork;
  };

  NearbyPairing(Executor& mainActor, Context& context, State state);
  ~NearbyPairing();
  NearbyPairing(const NearbyPairing&) = delete;
  NearbyPairing& operator=(const NearbyPairing&) = delete;

  // The client's messages.
  void hello(const msg::PairingHello& hello, HostClientID from);
  void confirm(HostClientID from);
  // The person at this computer accepts, or ends it (the reason goes to the phone).
  void accept();
  void cancel(const std::string& reason);
  // The pairing's client is gone: forgotten without a word.
  void clientRemoved(HostClientID client);

 private:
  void complete();
  void scheduleTimeout(HostClientID client);
  void forget();

  Executor& mainActor_;
  Context& context_;
  State state_;
  // The phone identifier bound into the pending pairing's code.
  std::optional<std::string> phoneEndpointID_;
  // Timers hold it weakly: the pairing may end before they fire.
  std::shared_ptr<NearbyPairing*> self_;
};

}  // namespace tavrel
