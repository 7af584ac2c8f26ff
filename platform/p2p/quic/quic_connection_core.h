#pragma once

#include <asio.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "base/first_answer.h"
#include "platform/p2p/quic/quic_connection.h"
#include "platform/p2p/quic/quic_limits.h"
#include "platform/p2p/quic/quic_packet_sizer.h"
#include "platform/p2p/quic/quic_tls.h"

namespace tavrel::quic {

class QuicEndpointCore;
class QuicIoLoop;

// One stream's state. Touched only on the loop thread, except the atomics that answer
// hasPendingData() at once.
struct QuicStreamCore {
  std::int64_t id = -1;
  bool localSend = false;  // we may send on it
  bool localRecv = false;  // we may receive on it

  // Sending.
  struct Chunk {
    ByteBuffer bytes;
    std::uint64_t endOffset = 0;  // stream offset just past this chunk
    std::optional<FirstAnswer<QuicResult<void>>::Producer> done;
  };
  std::deque<Chunk> chunks;  // written and not yet acknowledged; the front may be partly acked
  std::size_t sentChunks = 0;  // leading chunks handed to ngtcp2 whole (their writes answered)
  std::uint64_t writtenOffset = 0;
  std::uint64_t sentOffset = 0;   // handed to ngtcp2
  std::uint64_t ackedOffset = 0;
  bool finRequested = false;
  bool finSent = false;
  bool sendClosed = false;        // acknowledged to the end, reset or stopped
  bool resetHere = false;
  std::optional<std::uint64_t> stopCode;
  std::int32_t priority = 0;
  std::optional<std::tuple<std::int64_t, std::uint64_t, std::int64_t>> readyKey;
  std::vector<FirstAnswer<QuicResult<std::optional<std::uint64_t>>>::Producer> stoppedWaiters;
  std::atomic<int> callsInFlight{0};
  std::atomic<bool> finishCalled{false};  // by the handle: a second finish() fails at once
  std::atomic<bool> pending{true};
  std::size_t lossesCounted = 0;  // ngtcp2's count of lost packets with its data, as counted

  // Receiving.
  Bytes received;
  std::size_t readHead = 0;
  std::uint64_t receivedTotal = 0;  // bytes that arrived
  std::uint64_t readTotal = 0;      // bytes handed to the reader
  std::uint64_t creditedTotal = 0;  // bytes whose window we gave back
  bool finReceived = false;
  std::optional<std::uint64_t> resetCode;
  bool stoppedHere = false;
  struct Read {
    enum class Kind : std::uint8_t { exact, toEnd, some } kind;
    std::size_t count;
    std::optional<FirstAnswer<QuicResult<ByteBuffer>>::Producer> bytes;
    std::optional<FirstAnswer<QuicResult<std::optional<ByteBuffer>>>::Producer> some;
  };
  std::deque<Read> reads;

  // Bookkeeping of a stream the peer opened: its credit is given back once we accepted it
  // and QUIC is done with it.
  bool remoteOpened = false;
  bool accepted = false;
  bool closedInQuic = false;

  std::size_t unread() const { return received.size() - readHead; }
};

// One QUIC connection: ngtcp2 with a GnuTLS session. Lives on the endpoint's loop thread;
// the handles in quic_connection.h post onto it.
class QuicConnectionCore : public std::enable_shared_from_this<QuicConnectionCore> {
 public:
  enum class Side : std::uint8_t { client, server };
  enum class Phase : std::uint8_t { handshaking, established, closed };

  QuicConnectionCore(QuicEndpointCore& endpoint, std::shared_ptr<QuicIoLoop> loop, Side side,
                     const sockaddr_storage& remote, socklen_t remoteLength);
  ~QuicConnectionCore();
  QuicConnectionCore(const QuicConnectionCore&) = delete;
  QuicConnectionCore& operator=(const QuicConnectionCore&) = delete;

  // Loop thread. Sets up ngtcp2 and TLS; a client sends its first flight on flush().
  QuicResult<void> startClient(const QuicTls& tls, const std::string& expectedIdentifier,
                               const std::vector<std::string>& alpns,
                               const QuicLimits& limits, const sockaddr_storage& local, socklen_t localLength);
  QuicResult<void> startServer(const QuicTls& tls, const ngtcp2_pkt_hd& initial, const QuicLimits& limits,
                               const sockaddr_storage& local, socklen_t localLength);

  // Loop thread: one packet from the socket, read at `receivedAt` (steady clock, ns); then
  // flush().
  void receivePacket(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t fromLength,
                     std::uint64_t receivedAt);
  void flush();
  // Loop thread: the socket can take packets again.
  void socketWritable();
  // Loop thread: the endpoint is closing; everything fails with `why`, nothing is sent.
  void abandon(const std::string& why);

  // Loop thread: the relay session a connection that lost its direct path asked for is open
  // at `relayed`; the connection moves there.
  void relaySessionReady(const sockaddr_storage& relayed);

  // Loop thread: answered when the handshake is confirmed (client) or done (server), or fails.
  void onEstablished(std::move_only_function<void(QuicResult<void>)> callback);

  // Any thread: runs `work` on the loop after everything submitted before it. Calls that come
  // while the loop is busy wait together: one hand-off to the loop and one flush serve them
  // all. Once the loop stopped, `work` is dropped on the caller's thread and false returned.
  bool submit(Closure work);

  // Any thread.
  std::shared_ptr<QuicIoLoop> loop() const { return loop_; }
  Side side() const { return side_; }
  const std::string& remoteIdentifier() const { return remoteIdentifier_; }
  const Bytes& alpn() const { return alpn_; }
  std::string remoteAddressText() const;
  bool relayed() const;
  bool isClosed() const { return phaseSeen_.load() == Phase::closed; }
  std::optional<std::size_t> maxDatagramSize() const;
  std::size_t datagramSendBufferSpace() const;
  QuicConnectionStats stats() const;
  QuicResult<void> queueDatagram(ByteBuffer datagram);  // any thread: checks, then posts
  FirstAnswer<std::optional<QuicClose>> closedAnswer();
  const ngtcp2_cid& originalDcid() const { return originalDcid_; }
  const std::string& sourceKey() const { return sourceKey_; }
  void setSourceKey(std::string key) { sourceKey_ = std::move(key); }

  // Loop thread: the operations behind the handles.
  void openStream(bool bidi, FirstAnswer<QuicResult<QuicStreamPair>>::Producer pair,
                  std::optional<FirstAnswer<QuicResult<QuicSendStream>>::Producer> uni);
  void acceptStream(bool bidi, std::optional<FirstAnswer<QuicResult<QuicStreamPair>>::Producer> pair,
                    std::optional<FirstAnswer<QuicResult<QuicRecvStream>>::Producer> uni);
  void readDatagram(FirstAnswer<QuicResult<ByteBuffer>>::Producer answer);  // any thread
  void write(QuicStreamCore& stream, ByteBuffer bytes, FirstAnswer<QuicResult<void>>::Producer done);
  void finish(QuicStreamCore& stream);
  void resetStream(QuicStreamCore& stream, std::uint64_t code);
  void setPriority(QuicStreamCore& stream, std::int32_t priority);
  void waitStopped(QuicStreamCore& stream, FirstAnswer<QuicResult<std::optional<std::uint64_t>>>::Producer answer);
  void read(QuicStreamCore& stream, QuicStreamCore::Read request);
  void stopReading(QuicStreamCore& stream, std::uint64_t code);
  void close(std::uint64_t code, const std::string& reason);
  // Loop thread: our endpoint closes; the peer sees code 0.
  void closeForEndpoint();
  // Loop thread, outside a batch of submitted calls: moves both directions to the next 1-RTT
  // keys (a QUIC key update). False while QUIC allows none: before the handshake is confirmed,
  // or within three probe timeouts of the last update's confirmation.
  bool updateKeys();
  // Loop thread: whether this side's 1-RTT packets are sealed under cached keys.
  bool packetKeysCached() const { return tlsContext_ && tlsContext_->cachedPacketKeys; }
  std::optional<QuicClose> closeInfo() const;  // any thread

  // ngtcp2 callbacks (loop thread).
  int onHandshakeCompleted();
  int onHandshakeConfirmed();
  int onStreamOpen(std::int64_t id);
  int onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size);
  int onStreamAcked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int onStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int onStreamReset(std::int64_t id, std::uint64_t code);
  int onStreamStopSending(std::int64_t id, std::uint64_t code);
  int onExtendLocalStreams(bool bidi);
  int onDatagram(const std::uint8_t* data, std::size_t size);
  int onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int onRemoveConnectionId(const ngtcp2_cid* cid);
  int onLostDatagram();
  int onPathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result result);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  QuicStreamCore& streamFor(std::int64_t id);
  QuicStreamCore* findStream(std::int64_t id);
  QuicResult<void> makeConn(const QuicLimits& limits, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                            const ngtcp2_path& path, const ngtcp2_pkt_hd* initial);
  void markReady(QuicStreamCore& stream);
  void unready(QuicStreamCore& stream);
  void updatePending(QuicStreamCore& stream);
  void settleTaken(QuicStreamCore& stream);
  void serveReads(QuicStreamCore& stream);
  void forgetIfDone(QuicStreamCore& stream);
  void serveAccepts();
  void serveOpens();
  void serveDatagramReads();
  void creditUpTo(QuicStreamCore& stream, std::uint64_t total);
  void giveBackStreamCredit(QuicStreamCore& stream);
  void failSend(QuicStreamCore& stream, const QuicError& error);
  void settleStopped(QuicStreamCore& stream);
  void countStreamLosses(QuicStreamCore& stream);
  void drainSubmitted();
  bool sendBatch();
  void dropNearPacingDeadline();
  bool canProbe(std::size_t size) const;
  void probeSent(std::size_t size);
  void judgeProbe();
  void checkBlackHole();
  void armTimer();
  void onTimer();
  void handleExpiry();
  void enterClosed(QuicClose how, bool sendClose, const ngtcp2_connection_close_error* error);
  void finishClose();
  void publish();
  QuicError closedError() const;
  // The local address a path to `remote` is known by (see relayLocalAddress()).
  const sockaddr_storage& localFor(const sockaddr* remote) const;
  socklen_t localLengthFor(const sockaddr* remote) const;
  // Client of a relayed connection: validates the direct path to where the relay saw the
  // host, and moves there when it answers.
  void tryDirect();
  void retryDirectLater(std::chrono::milliseconds delay);
  // Follows ngtcp2's current path after a migration (either side).
  void followCurrentPath();
  // Client on a direct path: notices when the peer stops answering there, and goes back
  // through the relay.
  void watchDirect();
  void leaveDirect(ngtcp2_duration silence);
  void askRelayAgain();
  void logLine(const std::string& text);

  QuicEndpointCore* endpoint_;
  std::shared_ptr<QuicIoLoop> loop_;
  Side side_;
  sockaddr_storage remote_{};
  socklen_t remoteLength_ = 0;
  sockaddr_storage local_{};
  socklen_t localLength_ = 0;
  sockaddr_storage relayLocal_{};
  std::atomic<bool> relayed_{false};  // the current path goes through a relay
  std::string remoteText_;            // under publishedMutex_
  std::string relayURL_;              // of a connection that started relayed
  bool direct_ = false;               // moved from the relay to a direct path
  bool everDirect_ = false;           // counted as direct once, whatever follows
  sockaddr_storage relayRemote_{};    // the relayed address the connection last left
  ngtcp2_tstamp directHeard_ = 0;     // the last packet from the direct path
  bool fallingBack_ = false;          // the direct path died; a relay session is asked for
  int relayAsks_ = 0;
  int directComebacks_ = 0;           // tries of a direct path after falling back
  int logLines_ = 0;
  bool directUncounted_ = false;      // direct, and not yet counted: counted once published
  int directTries_ = 0;
  int spareCidWaits_ = 0;
  bool validatingDirect_ = false;
  sockaddr_storage directCandidate_{};
  std::optional<asio::steady_timer> directTimer_;
  // Where the packets in tx_ go: the path ngtcp2 built them for.
  sockaddr_storage txTo_{};
  socklen_t txToLength_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::unique_ptr<TlsSessionContext> tlsContext_;
  ngtcp2_cid originalDcid_{};
  std::string sourceKey_;
  std::vector<ngtcp2_cid> ownCids_;
  QuicLimits limits_;
  Phase phase_ = Phase::handshaking;
  std::atomic<Phase> phaseSeen_{Phase::handshaking};
  std::string remoteIdentifier_;
  bool everEstablished_ = false;
  Bytes alpn_;
  std::optional<QuicClose> close_;  // written once on the loop thread, under publishedMutex_
  std::vector<std::move_only_function<void(QuicResult<void>)>> establishedWaiters_;
  std::optional<asio::steady_timer> timer_;
  std::uint64_t timerDeadline_ = UINT64_MAX;
  bool expiryPosted_ = false;  // a due expiry waits in the loop's queue

  std::unordered_map<std::int64_t, std::shared_ptr<QuicStreamCore>> streams_;
  std::map<std::tuple<std::int64_t, std::uint64_t, std::int64_t>, QuicStreamCore*> ready_;
  std::uint64_t readySequence_ = 0;
  std::deque<std::shared_ptr<QuicStreamCore>> incomingBidi_;
  std::deque<std::shared_ptr<QuicStreamCore>> incomingUni_;
  std::deque<FirstAnswer<QuicResult<QuicStreamPair>>::Producer> acceptBiWaiters_;
  std::deque<FirstAnswer<QuicResult<QuicRecvStream>>::Producer> acceptUniWaiters_;
  struct OpenRequest {
    bool bidi;
    std::optional<FirstAnswer<QuicResult<QuicStreamPair>>::Producer> pair;
    std::optional<FirstAnswer<QuicResult<QuicSendStream>>::Producer> uni;
  };
  std::deque<OpenRequest> openWaiters_;

  std::mutex datagramMutex_;  // guards the three below: readers come from any thread
  std::deque<ByteBuffer> datagramsIn_;
  std::size_t datagramsInBytes_ = 0;
  std::deque<FirstAnswer<QuicResult<ByteBuffer>>::Producer> datagramReaders_;
  std::deque<ByteBuffer> datagramsOut_;
  std::uint64_t nextDatagramId_ = 0;

  // Work submitted from other threads and not yet run: one drain on the loop takes it all.
  std::mutex submittedMutex_;
  std::vector<Closure> submitted_;
  bool drainPosted_ = false;    // under submittedMutex_
  std::vector<Closure> running_;  // loop thread: the batch in hand
  bool inBatch_ = false;        // loop thread: flush() waits for the end of the batch
  bool flushAfterBatch_ = false;

  // Packets built and not yet taken by the socket (one GSO batch).
  std::vector<std::uint8_t> tx_;
  std::size_t txUsed_ = 0;
  std::size_t txSegment_ = 0;
  bool socketBlocked_ = false;
  bool flushing_ = false;

  // Packet sizes, and the probe of a larger one in flight: the end of its new stream data,
  // and the congestion event before it.
  QuicPacketSizer sizer_;
  struct Probe {
    std::int64_t stream = -1;
    std::uint64_t end = 0;
    ngtcp2_tstamp recoveryStart = 0;
    bool acked = false;
  };
  std::optional<Probe> probe_;
  std::optional<std::pair<std::int64_t, std::uint64_t>> probeStream_;  // the packet being built

  // Counters, loop thread.
  std::uint64_t txPackets_ = 0, rxPackets_ = 0, txBytes_ = 0, rxBytes_ = 0;
  std::uint64_t lostPackets_ = 0, congestionEvents_ = 0;
  std::uint64_t lastRecoveryStart_ = UINT64_MAX;

  // What other threads read.
  mutable std::mutex publishedMutex_;
  QuicConnectionStats published_;
  std::optional<std::size_t> maxDatagram_;
  std::size_t datagramsOutBytes_ = 0;  // guarded by publishedMutex_ too: callers reserve room
  std::vector<FirstAnswer<std::optional<QuicClose>>::Producer> closedWaiters_;
};

}  // namespace tavrel::quic
