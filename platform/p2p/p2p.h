#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/crypto/secret_bytes.h"
#include "base/executor.h"
#include "base/task.h"

// The peer-to-peer QUIC layer as the host's remote transport uses it: an endpoint named by the
// public key of the node's secret, reachable through a relay and directly, that admits
// connections; connections that carry bidirectional and unidirectional streams with
// priorities, and datagrams; path statistics and counters.
//
// Handles are shared objects: P2PNetwork -> P2PEndpoint -> P2PIncoming -> P2PAccepting ->
// P2PConnection -> P2PSendStream / P2PRecvStream. Every member of every handle is safe from any
// thread. A member that waits returns a Task that runs on the executor it is started on (or
// the awaiting task's); the backend answers it from its own executor. A returned task keeps
// the objects it needs alive, so the caller may drop its handle while the task runs.
//
// Cancelling the task that awaits one of these waits ends that wait at once with
// P2PErrorKind::cancelled (or "none" where the answer is optional); nothing else of the
// handle changes, and another wait of the same kind may follow.
//
// Members that do not return a Task never wait: they queue their work and answer at once.
//
// Backends: platform/p2p/sim (SimNet, an in-memory network on the executor's clock, for
// tests and runs without a network) and the QUIC backend over UDP. The conformance suite in
// platform/p2p/p2p_conformance.h holds both to the behaviour described here.

namespace tavrel {

// ---------------------------------------------------------------------------------------
// Errors

enum class P2PErrorKind : std::uint8_t {
  invalidArgument,   // a malformed address, relay URL, ticket, ALPN, secret or size
  bindFailed,        // the endpoint's sockets could not be bound (a port in use, say)
  endpointClosed,    // the endpoint was closed
  connectFailed,     // the peer could not be reached, or refused the handshake
  connectionClosed,  // the connection ended; P2PError::closeReason says how
  cancelled,         // the awaiting task was cancelled
  streamReset,       // the peer reset the stream we read (code), or we reset the one we write
  streamStopped,     // the peer stopped the stream we write (code)
  streamFinished,    // a write after finish(), or a second finish()
  endOfStream,       // the stream ended before the bytes asked for
  tooLong,           // readToEnd: the stream is longer than the limit
  datagramTooLarge,  // larger than maxDatagramSize()
  datagramsUnsupported,  // the peer takes no datagrams
  datagramBufferFull,    // no room in the datagram send buffer
  internalFailure,   // the backend failed where it should not
};
std::string_view describe(P2PErrorKind kind);

// How a connection ended.
struct P2PCloseReason {
  enum class Kind : std::uint8_t {
    local,           // this side called close()
    remote,          // the peer closed it with an application code and reason
    endpointClosed,  // this side's endpoint was closed
    timedOut,        // the peer went silent past the idle timeout
    lost,            // the transport failed (the peer's endpoint vanished, a protocol fault)
  };
  Kind kind = Kind::lost;
  std::uint64_t code = 0;  // the application code for local and remote
  std::string reason;      // the application reason bytes for local and remote, as text

  // What log lines and drop reasons show: the reason text for local and remote closes
  // (empty when the closer gave none), a short fixed sentence otherwise.
  std::string text() const;
  bool operator==(const P2PCloseReason&) const = default;
};

struct P2PError {
  P2PErrorKind kind = P2PErrorKind::internalFailure;
  std::string detail;                        // what the backend knows beyond the kind
  std::optional<std::uint64_t> code;         // the stop or reset code for those kinds
  std::optional<P2PCloseReason> closeReason;  // for connectionClosed

  // A sentence for log lines: the kind's text, then the detail, the code or the close text.
  std::string description() const;
  bool operator==(const P2PError&) const = default;

  static P2PError of(P2PErrorKind kind, std::string detail = {}) { return P2PError{kind, std::move(detail), {}, {}}; }
  static P2PError closed(P2PCloseReason reason) {
    return P2PError{P2PErrorKind::connectionClosed, {}, {}, std::move(reason)};
  }
};

template <class T>
using P2PResult = std::expected<T, P2PError>;

// ---------------------------------------------------------------------------------------
// Identity

// An endpoint identifier is the lowercase hexadecimal text of the Ed25519 public key whose
// seed is the node's 32-byte secret (64 characters). Log lines show the short form, the
// first 10 characters.
struct P2PEndpointID {
  static constexpr std::size_t length = 64;
  static constexpr std::size_t shortLength = 10;

  // invalidArgument when the secret is not 32 bytes.
  static P2PResult<std::string> fromSecret(ByteView secret);
  // Exactly 64 lowercase hexadecimal characters.
  static bool isValid(std::string_view id);
  static std::string_view shortForm(std::string_view id) { return id.substr(0, shortLength); }

  P2PEndpointID() = delete;
};

// ---------------------------------------------------------------------------------------
// Addresses and tickets

// Where an endpoint may be reached: its identifier, its home relay and its direct UDP
// addresses ("192.0.2.7:4433", "[2001:db8::7]:4433").
struct P2PEndpointAddress {
  std::string id;
  std::optional<std::string> relayURL;
  std::vector<std::string> directAddresses;
  bool operator==(const P2PEndpointAddress&) const = default;
};

// A socket address text, "host:port" with an IPv6 host in brackets.
struct P2PSocketAddress {
  // The canonical text of a literal IPv4 or IPv6 address and a port; invalidArgument for
  // names, missing or bad ports, unbracketed IPv6 and the like. Port 0 is allowed here.
  static P2PResult<std::string> canonical(std::string_view text);
  static bool isIPv6(std::string_view canonicalText) { return canonicalText.starts_with("["); }

  P2PSocketAddress() = delete;
};

// A connection ticket: an endpoint address as one text a user can copy or a QR code can
// carry. Format: "tvt1" followed by the unpadded lowercase base32 (RFC 4648 alphabet) of
//   version 1 (1 byte) | public key (32) | relay URL length (2, big-endian) | URL bytes |
//   address count (1) | per address: family 4 or 6 (1), IP (4 or 16), port (2, big-endian)
// parsed strictly: anything else, a trailing byte, an invalid relay URL, a port of 0, more
// than maxAddresses addresses or a text longer than maxTextLength is an error, never a crash.
struct P2PTicket {
  static constexpr std::string_view prefix = "tvt1";
  static constexpr std::size_t maxAddresses = 16;
  static constexpr std::size_t maxRelayURLLength = 512;
  static constexpr std::size_t maxTextLength = 2048;

  // invalidArgument when the identifier, the relay URL or an address is not valid, or when
  // there are too many addresses.
  static P2PResult<std::string> make(const P2PEndpointAddress& address);
  static P2PResult<P2PEndpointAddress> parse(std::string_view text);

  P2PTicket() = delete;
};

// ---------------------------------------------------------------------------------------
// Relays

// One relay server: its URL ("https://host/" or "https://host:port/"), the UDP port of its
// QUIC service when it has one, and its access token (a secret: never log it).
struct P2PRelay {
  std::string url;
  std::optional<std::uint16_t> quicPort;
  std::optional<std::string> authToken;
  bool operator==(const P2PRelay&) const = default;
};

// The relays an endpoint may make its home, in order of preference.
class P2PRelayMap {
 public:
  // invalidArgument for a URL that is not http(s)://host[:port][/path], a URL already in the
  // map, a QUIC port of 0 or an empty token.
  P2PResult<void> insert(P2PRelay relay);
  const std::vector<P2PRelay>& relays() const { return relays_; }
  bool empty() const { return relays_.empty(); }
  bool operator==(const P2PRelayMap&) const = default;

  // The relay URL checks of insert(), also used by the ticket parser.
  static bool isValidURL(std::string_view url);

 private:
  std::vector<P2PRelay> relays_;
};

// Whether and through which relays an endpoint is reachable when no direct path works.
struct P2PRelayMode {
  std::optional<P2PRelayMap> custom;  // none: no relay at all

  static P2PRelayMode disabled() { return {}; }
  static P2PRelayMode customMap(P2PRelayMap map) { return P2PRelayMode{std::move(map)}; }
  bool operator==(const P2PRelayMode&) const = default;
};

// ---------------------------------------------------------------------------------------
// Binding

// Collects what a bind asks for. Without a request for a family the endpoint binds that
// family's wildcard address on a fresh port ("0.0.0.0:0", "[::]:0").
class P2PEndpointBuilder {
 public:
  virtual ~P2PEndpointBuilder() = default;
  // Asks for one UDP socket at a socket address text. Refused (and not recorded) with
  // invalidArgument for a text that is no socket address, or for a second address of a
  // family already asked for. Whether the port is free is only known when the endpoint binds:
  // a port in use fails the whole bind with bindFailed.
  virtual P2PResult<void> bindAddress(std::string_view address) = 0;
};

// Configures a builder before the endpoint binds. A preset that extends another applies the
// other first.
class P2PPreset {
 public:
  virtual ~P2PPreset() = default;
  virtual void apply(P2PEndpointBuilder& builder) const = 0;
};

// The base preset: asks for nothing, so both families bind their wildcard addresses on fresh
// ports.
std::shared_ptr<const P2PPreset> basePreset();

struct P2PBindOptions {
  std::shared_ptr<const P2PPreset> preset;  // none: basePreset()
  crypto::SecretBytes secretKey;            // 32 bytes; the endpoint identifier derives from it
  std::vector<std::string> alpns;           // offered when dialling, preferred when accepting
  P2PRelayMode relayMode;
  std::size_t datagramSendBufferSize = 1'048'576;
  bool takesDatagrams = true;  // false: peers see maxDatagramSize() none on our connections
};

// ---------------------------------------------------------------------------------------
// Statistics

// Counters of one network path of a connection, since the path was opened.
struct P2PPathStats {
  std::uint64_t rttMs = 0;
  std::uint64_t txDatagrams = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t rxDatagrams = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t cwnd = 0;  // congestion window, bytes
  std::uint64_t congestionEvents = 0;
  std::uint64_t lostPackets = 0;
  std::uint64_t lostBytes = 0;
  std::uint32_t currentMtu = 0;
  bool operator==(const P2PPathStats&) const = default;
};

// One path of a connection: through a relay or direct to a UDP address.
struct P2PPathInfo {
  std::string id;             // stable while the path lives
  bool isSelected = false;    // the path the connection sends on
  std::string remoteAddress;  // the relay URL for a relay path, "host:port" for a direct one
  bool isIP = false;          // a direct UDP path
  bool isRelay = false;
  std::uint64_t rttMs = 0;
  P2PPathStats stats;
  bool operator==(const P2PPathInfo&) const = default;
};

// Running totals of a connection over all its paths.
struct P2PConnectionTotals {
  std::int64_t udpTx = 0;        // UDP datagrams sent
  std::int64_t udpRx = 0;        // UDP datagrams received
  std::int64_t lostPackets = 0;  // packets declared lost
  bool operator==(const P2PConnectionTotals&) const = default;
};

struct P2PCounter {
  std::uint64_t value = 0;
  std::string description;
  bool operator==(const P2PCounter&) const = default;
};
// Endpoint counters by name. Every backend keeps at least "num_conns_opened" (connections
// opened, dialled or accepted) and "num_conns_direct" (those that ever had a direct path).
using P2PCounters = std::map<std::string, P2PCounter, std::less<>>;

// ---------------------------------------------------------------------------------------
// Streams

// The sending half of a stream.
class P2PSendStream {
 public:
  virtual ~P2PSendStream() = default;
  virtual std::uint64_t id() const = 0;

  // Queues all of `bytes`; ends once the stream took them, which waits while the peer's
  // flow-control window is full (a slow reader backs the writer up). Fails with streamStopped
  // (the peer's code), streamReset (we reset it), streamFinished, or connectionClosed.
  virtual Task<P2PResult<void>> writeAll(ByteBuffer bytes) = 0;
  // Higher is served first; equal priorities share in the order their data was queued.
  // Fails only on a stream that is finished and fully sent, reset or closed.
  virtual P2PResult<void> setPriority(std::int32_t priority) = 0;
  // Ends the stream after the bytes already queued (sends the FIN).
  virtual P2PResult<void> finish() = 0;
  // Abandons the stream: unsent bytes are dropped and the peer's reads fail with the code.
  virtual P2PResult<void> reset(std::uint64_t code) = 0;
  // Waits until the peer acknowledged every byte and the FIN (none), or stopped the stream
  // (its code). Fails with streamReset when we reset the stream first, connectionClosed when
  // the connection ends first.
  virtual Task<P2PResult<std::optional<std::uint64_t>>> stopped() = 0;
  // Never waits. True while bytes are queued and not yet sent, lost bytes wait to be sent
  // again, or the FIN has not been sent (also while a writeAll is in progress); false on a
  // reset, stopped or closed stream.
  virtual bool hasPendingData() const = 0;
};

// The receiving half of a stream. Reads are taken one at a time: a second read while one
// waits fails with invalidArgument.
class P2PRecvStream {
 public:
  virtual ~P2PRecvStream() = default;
  virtual std::uint64_t id() const = 0;

  // Exactly `count` bytes. endOfStream when the FIN comes first, streamReset (the peer's
  // code), connectionClosed.
  virtual Task<P2PResult<ByteBuffer>> readExact(std::size_t count) = 0;
  // Everything up to the FIN. tooLong (and the stream is stopped with code 0) when more than
  // `limit` bytes arrive; otherwise as readExact.
  virtual Task<P2PResult<ByteBuffer>> readToEnd(std::size_t limit) = 0;
  // What has arrived, at most `maximum` bytes, waiting for at least one; none at the FIN.
  virtual Task<P2PResult<std::optional<ByteBuffer>>> readSome(std::size_t maximum) = 0;
  // Tells the peer to stop sending; its stopped() answers `code`. Later reads fail.
  virtual P2PResult<void> stop(std::uint64_t code) = 0;
};

struct P2PStreamPair {
  std::shared_ptr<P2PSendStream> send;
  std::shared_ptr<P2PRecvStream> recv;
};

// ---------------------------------------------------------------------------------------
// Connections

class P2PConnection {
 public:
  virtual ~P2PConnection() = default;

  // The peer's endpoint identifier, proved by its key during the handshake.
  virtual const std::string& remoteID() const = 0;
  // The protocol both ends agreed on.
  virtual const Bytes& alpn() const = 0;

  // Closes with an application code and reason (sent to the peer). Every wait of this
  // connection, its streams included, ends with connectionClosed. A second close does nothing.
  virtual void close(std::uint64_t code, ByteView reason) = 0;
  // Waits until the connection is closed, by either side or by the network; none only when
  // the awaiting task was cancelled.
  virtual Task<std::optional<P2PCloseReason>> closed() = 0;
  // The reason once closed; none while open.
  virtual std::optional<P2PCloseReason> closeReason() const = 0;

  // Streams the peer opened, in the order it opened them. A stream counts as opened when its
  // first byte (or its FIN) arrives.
  virtual Task<P2PResult<P2PStreamPair>> acceptBi() = 0;
  virtual Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() = 0;
  // Waits while the peer allows no further stream.
  virtual Task<P2PResult<P2PStreamPair>> openBi() = 0;
  virtual Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() = 0;

  // Unreliable, unordered messages. sendDatagram refuses one larger than maxDatagramSize()
  // (datagramTooLarge), any when the peer takes none (datagramsUnsupported), and one that does
  // not fit the send buffer (datagramBufferFull); an accepted datagram may still be lost.
  virtual Task<P2PResult<ByteBuffer>> readDatagram() = 0;
  virtual P2PResult<void> sendDatagram(ByteBuffer datagram) = 0;
  // The largest datagram the path takes now; none when the peer takes no datagrams.
  virtual std::optional<std::size_t> maxDatagramSize() const = 0;
  // Free bytes of the datagram send buffer (of P2PBindOptions::datagramSendBufferSize).
  virtual std::size_t datagramSendBufferSpace() const = 0;

  virtual P2PConnectionTotals totals() const = 0;
  virtual std::vector<P2PPathInfo> paths() const = 0;
};

// The middle steps of admitting a connection: an attempt is accepted, tells the protocol the
// peer offered, and completes its handshake. The peer's key is proved during the handshake.
class P2PAccepting {
 public:
  virtual ~P2PAccepting() = default;
  // The protocol the connection will carry: the peer's first offer that this endpoint lists,
  // or else the peer's first offer, so that the application can refuse an old peer with a
  // close code and a reason it can show.
  virtual Task<P2PResult<Bytes>> alpn() = 0;
  virtual Task<P2PResult<std::shared_ptr<P2PConnection>>> connection() = 0;
};

class P2PIncoming {
 public:
  virtual ~P2PIncoming() = default;
  // The address the attempt came from ("host:port", or the relay URL).
  virtual std::string remoteAddress() const = 0;
  virtual Task<P2PResult<std::shared_ptr<P2PAccepting>>> accept() = 0;
  // Turns the attempt away without a handshake.
  virtual void refuse() = 0;
};

// ---------------------------------------------------------------------------------------
// Endpoints

class P2PEndpoint {
 public:
  virtual ~P2PEndpoint() = default;

  virtual const std::string& id() const = 0;
  std::string_view shortID() const { return P2PEndpointID::shortForm(id()); }
  // The bound UDP sockets: "0.0.0.0:4433", "[::]:4433", in a fixed order (IPv4 first).
  virtual std::vector<std::string> boundSockets() const = 0;
  // The current address: identifier, home relay (none until one answered; kept while it is
  // away), direct addresses (the machine's addresses with the bound ports, unfiltered: a
  // loopback or link-local one is listed too when the machine has it).
  virtual P2PEndpointAddress address() const = 0;

  // Waits until the home relay answers; fails with endpointClosed. Never latched: after the
  // relay was lost it waits again until the relay (or another of the map) answers.
  virtual Task<P2PResult<void>> online() = 0;
  // Why the home relay turned this endpoint away the last time it asked to register ("bad
  // access token"), while no relay has taken it since; none otherwise. online() keeps
  // waiting meanwhile: a relay whose tokens change may take it later.
  virtual std::optional<std::string> relayRefusal() const { return std::nullopt; }
  // The next incoming attempt; none once the endpoint is closed (also for a wait in progress)
  // or when the awaiting task is cancelled.
  virtual Task<std::shared_ptr<P2PIncoming>> acceptNext() = 0;
  // Dials an endpoint by its address (a relay, direct addresses, or both) offering `alpns`
  // (none: the bind's list).
  virtual Task<P2PResult<std::shared_ptr<P2PConnection>>> connect(P2PEndpointAddress address,
                                                                   std::vector<std::string> alpns = {}) = 0;

  virtual P2PCounters counters() const = 0;

  // Closes every connection (their peers see code 0) and the sockets; ends every wait. Ends
  // when the sockets are released. A second close ends at once.
  virtual Task<void> close() = 0;
  virtual bool isClosed() const = 0;
};

// ---------------------------------------------------------------------------------------
// Backends

// One machine's access to the peer-to-peer network: binds endpoints.
class P2PNetwork {
 public:
  virtual ~P2PNetwork() = default;
  // invalidArgument for a secret that is not 32 bytes or an empty ALPN list; bindFailed when
  // an asked-for socket cannot be bound.
  virtual Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) = 0;
};

enum class P2PBackendKind : std::uint8_t { simulated, quic };

// The backend of a process. `executor` runs the backend's own work (the simulated network's
// deliveries and timers; the QUIC backend's packet handling) and must outlive the network.
// The simulated network made here is a fresh one with this machine alone on it (no relay);
// tests that need peers make a SimNet themselves. None when the backend is not built in.
// The QUIC backend provides `makeQuicP2PNetwork(Executor&)` in
// platform/p2p/quic/quic_p2p_network.h, which this factory calls when that header exists.
std::shared_ptr<P2PNetwork> makeP2PNetwork(P2PBackendKind kind, Executor& executor);

}  // namespace tavrel
