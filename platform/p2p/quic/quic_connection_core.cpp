#include "platform/p2p/quic/quic_connection_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "platform/p2p/quic/quic_endpoint_core.h"
#include "platform/p2p/quic/quic_io_loop.h"
#include "platform/p2p/quic/quic_packet_protection.h"

namespace tavrel::quic {
namespace {

// One GSO batch stays below the largest UDP datagram the kernel takes.
constexpr std::size_t kBatchBytes = 60000;
constexpr std::size_t kBatchPackets = 40;
// Packets one flush may build before it lets the loop take receives and timers.
constexpr int kFlushBudget = 256;
constexpr std::size_t kMaxVectors = 16;

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

QuicConnectionCore* self(void* userData) { return static_cast<QuicConnectionCore*>(userData); }

void randomBytes(std::uint8_t* out, std::size_t size) { gnutls_rnd(GNUTLS_RND_NONCE, out, size); }

ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnectionCore*>(ref->user_data)->conn(); }

std::string closeText(const ngtcp2_connection_close_error& error) {
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return reason;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
    default:
      break;
  }
  if (error.error_code >= 0x100 && error.error_code < 0x200) {
    std::string text = "the peer refused the TLS handshake (alert " + std::to_string(error.error_code - 0x100) + ")";
    return reason.empty() ? text : text + ": " + reason;
  }
  if (error.error_code == 0 && reason.empty()) return {};
  std::string text = "transport error " + std::to_string(error.error_code);
  return reason.empty() ? text : text + ": " + reason;
}

// ngtcp2 callbacks.
int cbHandshakeCompleted(ngtcp2_conn*, void* user) { return self(user)->onHandshakeCompleted(); }
int cbHandshakeConfirmed(ngtcp2_conn*, void* user) { return self(user)->onHandshakeConfirmed(); }
int cbStreamOpen(ngtcp2_conn*, std::int64_t id, void* user) { return self(user)->onStreamOpen(id); }
int cbStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                 std::size_t size, void* user, void*) {
  return self(user)->onStreamData(flags, id, data, size);
}
int cbAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user, void*) {
  return self(user)->onStreamAcked(id, offset, length);
}
int cbStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  return self(user)->onStreamClose(flags, id, code);
}
int cbStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  return self(user)->onStreamReset(id, code);
}
int cbExtendBidi(ngtcp2_conn*, std::uint64_t, void* user) { return self(user)->onExtendLocalStreams(true); }
int cbExtendUni(ngtcp2_conn*, std::uint64_t, void* user) { return self(user)->onExtendLocalStreams(false); }
int cbDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user) {
  return self(user)->onDatagram(data, size);
}
int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user) {
  return self(user)->onNewConnectionId(cid, token, length);
}
int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) { return self(user)->onRemoveConnectionId(cid); }
void tracePrintf(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}

void cbRand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(out, size); }
int cbLostDatagram(ngtcp2_conn*, std::uint64_t, void* user) { return self(user)->onLostDatagram(); }
int cbPathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                     void* user) {
  return self(user)->onPathValidation(path, result);
}

// Validations of a direct path a relayed client makes before it stays on the relay.
constexpr int kDirectTries = 3;
// Waits of 100 ms for the peer's spare connection IDs before the first validation.
constexpr int kSpareCidWaits = 30;
// A direct path is lost once nothing came from it for this long while keep-alives (or data)
// went unanswered: a few probe timeouts, well under the idle timeout.
constexpr ngtcp2_duration kDirectSilence = 3 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kDirectKeepAlive = NGTCP2_SECONDS;
constexpr auto kDirectWatch = std::chrono::milliseconds(500);
// Requests for a relay session, one a second, before a connection that lost its direct path
// gives up on the relay too (and idles out).
constexpr int kRelayAsks = 5;
// Tries of a direct path again after falling back, each after the limits' comeback wait.
constexpr int kDirectComebacks = 2;
// Log lines one connection writes about its paths: its retries are bounded, this bounds the rest.
constexpr int kPathLogLines = 16;

void copyAddress(const ngtcp2_addr& from, sockaddr_storage& to, socklen_t& length) {
  to = {};
  length = static_cast<socklen_t>(std::min<std::size_t>(from.addrlen, sizeof to));
  std::memcpy(&to, from.addr, length);
}

}  // namespace

QuicConnectionCore::QuicConnectionCore(QuicEndpointCore& endpoint, std::shared_ptr<QuicIoLoop> loop, Side side,
                                       const sockaddr_storage& remote, socklen_t remoteLength)
    : endpoint_(&endpoint), loop_(std::move(loop)), side_(side), remote_(remote), remoteLength_(remoteLength),
      relayLocal_(relayLocalAddress()) {
  relayed_.store(relayedSession(reinterpret_cast<const sockaddr*>(&remote_)).has_value());
  remoteText_ = socketAddressText(reinterpret_cast<const sockaddr*>(&remote_));
}

const sockaddr_storage& QuicConnectionCore::localFor(const sockaddr* remote) const {
  // Only a client moves between paths; the server follows with its one local address.
  return side_ == Side::client && relayedSession(remote) ? relayLocal_ : local_;
}

socklen_t QuicConnectionCore::localLengthFor(const sockaddr* remote) const {
  return side_ == Side::client && relayedSession(remote) ? static_cast<socklen_t>(sizeof(sockaddr_in6)) : localLength_;
}

QuicConnectionCore::~QuicConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

QuicResult<void> QuicConnectionCore::makeConn(const QuicLimits& limits, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                              const ngtcp2_path& path, const ngtcp2_pkt_hd* initial) {
  limits_ = limits;
  ngtcp2_callbacks callbacks{};
  if (side_ == Side::client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  QuicPacketProtection::setCallbacks(callbacks, limits.cachedPacketKeys);
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = cbHandshakeCompleted;
  callbacks.handshake_confirmed = cbHandshakeConfirmed;
  callbacks.stream_open = cbStreamOpen;
  callbacks.recv_stream_data = cbStreamData;
  callbacks.acked_stream_data_offset = cbAcked;
  callbacks.stream_close = cbStreamClose;
  callbacks.stream_reset = cbStreamReset;
  callbacks.extend_max_local_streams_bidi = cbExtendBidi;
  callbacks.extend_max_local_streams_uni = cbExtendUni;
  callbacks.recv_datagram = cbDatagram;
  callbacks.lost_datagram = cbLostDatagram;
  callbacks.get_new_connection_id = cbNewCid;
  callbacks.remove_connection_id = cbRemoveCid;
  callbacks.rand = cbRand;
  callbacks.path_validation = cbPathValidation;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Packets as large as the route to the peer carries (see QuicPacketSizer).
  const auto* remote = reinterpret_cast<const sockaddr*>(&remote_);
  sizer_ = QuicPacketSizer::forRoute(routeMtu(remote, remoteLength_), remote->sa_family == AF_INET6, relayed_.load());
  settings.max_tx_udp_payload_size = sizer_.ceiling();
  if (sizer_.shaping()) {
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  tx_.resize(kBatchBytes + sizer_.ceiling());
  settings.handshake_timeout = static_cast<ngtcp2_duration>(limits.handshakeTimeoutSeconds * 1e9);
  if (std::getenv("TAVREL_QUIC_TRACE")) settings.log_printf = tracePrintf;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.streamWindowBytes;
  params.initial_max_stream_data_bidi_remote = limits.streamWindowBytes;
  params.initial_max_stream_data_uni = limits.streamWindowBytes;
  params.initial_max_data = limits.connectionWindowBytes;
  params.initial_max_streams_bidi = limits.maxIncomingBidiStreams;
  params.initial_max_streams_uni = limits.maxIncomingUniStreams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idleTimeoutSeconds * 1e9);
  params.max_datagram_frame_size = limits.maxDatagramFrameBytes;
  params.active_connection_id_limit = 4;
  if (sizer_.shaping()) params.max_udp_payload_size = sizer_.ceiling();

  int rv = 0;
  if (side_ == Side::client) {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, this);
  } else {
    params.original_dcid = initial->dcid;
    params.stateless_reset_token_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, initial->version, &callbacks, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) {
    conn_ = nullptr;
    return quicFailure(QuicError::Kind::handshake, std::string("QUIC setup: ") + ngtcp2_strerror(rv));
  }
  tlsContext_->connRef.get_conn = connOf;
  tlsContext_->connRef.user_data = this;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (limits.cachedPacketKeys) QuicPacketProtection::adopt(session_);
  return {};
}

QuicResult<void> QuicConnectionCore::startClient(const QuicTls& tls, const std::string& expectedIdentifier,
                                                 const std::vector<std::string>& alpns, const QuicLimits& limits,
                                                 const sockaddr_storage& local, socklen_t localLength) {
  local_ = local;
  localLength_ = localLength;
  tlsContext_ = std::make_unique<TlsSessionContext>();
  tlsContext_->expectedIdentifier = expectedIdentifier;
  auto session = tls.clientSession(*tlsContext_, alpns);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  if (!alpns.empty()) alpn_.assign(alpns.front().begin(), alpns.front().end());
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  randomBytes(scid.data, scid.datalen);
  const auto* remote = reinterpret_cast<const sockaddr*>(&remote_);
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&localFor(remote))), localLengthFor(remote)},
                   {reinterpret_cast<sockaddr*>(&remote_), remoteLength_},
                   nullptr};
  auto made = makeConn(limits, dcid, scid, path, nullptr);
  if (!made) return made;
  endpoint_->addCid(scid, shared_from_this());
  ownCids_.push_back(scid);
  return {};
}

QuicResult<void> QuicConnectionCore::startServer(const QuicTls& tls, const ngtcp2_pkt_hd& initial,
                                                 const QuicLimits& limits, const sockaddr_storage& local,
                                                 socklen_t localLength) {
  local_ = local;
  localLength_ = localLength;
  tlsContext_ = std::make_unique<TlsSessionContext>();
  auto session = tls.serverSession(*tlsContext_);
  if (!session) return std::unexpected(session.error());
  session_ = *session;
  originalDcid_ = initial.dcid;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  randomBytes(scid.data, scid.datalen);
  const auto* remote = reinterpret_cast<const sockaddr*>(&remote_);
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&localFor(remote))), localLengthFor(remote)},
                   {reinterpret_cast<sockaddr*>(&remote_), remoteLength_},
                   nullptr};
  auto made = makeConn(limits, initial.scid, scid, path, &initial);
  if (!made) return made;
  endpoint_->addCid(scid, shared_from_this());
  ownCids_.push_back(scid);
  return {};
}

// ---- Packets in and out ----

void QuicConnectionCore::receivePacket(const std::uint8_t* data, std::size_t size, const sockaddr* from,
                                       socklen_t fromLength, std::uint64_t receivedAt) {
  if (phase_ == Phase::closed || !conn_) return;
  ++rxPackets_;
  rxBytes_ += size;
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&localFor(from))), localLengthFor(from)},
                   {const_cast<sockaddr*>(from), fromLength},
                   nullptr};
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, receivedAt);
  if (rv == 0) {
    if (direct_ && !relayedSession(from)) directHeard_ = receivedAt;
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      QuicClose how{QuicClose::Kind::lost, 0, closeText(peer)};
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        how.kind = QuicClose::Kind::remote;
        how.code = peer.error_code;
      }
      if (phase_ == Phase::handshaking && how.reason.empty()) how.reason = "the peer closed the connection during the handshake";
      enterClosed(std::move(how), false, nullptr);
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      std::string why = tlsContext_ && !tlsContext_->failure.empty()
                            ? tlsContext_->failure
                            : std::string("TLS handshake failed: ") + gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &error, ngtcp2_conn_get_tls_alert(conn_), reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
      enterClosed({QuicClose::Kind::lost, 0, why}, true, &error);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      enterClosed({QuicClose::Kind::lost, 0, "the connection was dropped"}, false, nullptr);
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      enterClosed({QuicClose::Kind::lost, 0,
                   tlsContext_ && !tlsContext_->failure.empty() ? tlsContext_->failure : "the peer proved no key"},
                  true, &error);
      return;
    default:
      if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_RETRY) return;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      enterClosed({QuicClose::Kind::lost, 0, std::string("QUIC error: ") + ngtcp2_strerror(rv)}, true, &error);
      return;
  }
}

bool QuicConnectionCore::sendBatch() {
  if (txUsed_ == 0) return true;
  auto result = endpoint_->send(reinterpret_cast<const sockaddr*>(&txTo_), txToLength_, tx_.data(), txUsed_,
                                txSegment_);
  if (result == QuicEndpointCore::SendResult::blocked) {
    socketBlocked_ = true;
    endpoint_->waitWritable(shared_from_this());
    return false;
  }
  txPackets_ += (txUsed_ + txSegment_ - 1) / txSegment_;
  txBytes_ += txUsed_;
  txUsed_ = 0;
  txSegment_ = 0;
  return true;
}

void QuicConnectionCore::socketWritable() {
  socketBlocked_ = false;
  if (phase_ == Phase::closed) return;
  if (sendBatch()) flush();
}

bool QuicConnectionCore::submit(Closure work) {
  {
    std::lock_guard lock(submittedMutex_);
    submitted_.push_back(std::move(work));
    if (drainPosted_) return true;
    drainPosted_ = true;
  }
  if (loop_->post([self = shared_from_this()] { self->drainSubmitted(); })) return true;
  // The loop stopped: what waits here is dropped, and its answers fall back.
  std::vector<Closure> dropped;
  {
    std::lock_guard lock(submittedMutex_);
    dropped = std::move(submitted_);
    submitted_.clear();
    drainPosted_ = false;
  }
  return false;
}

void QuicConnectionCore::drainSubmitted() {
  {
    std::lock_guard lock(submittedMutex_);
    running_.swap(submitted_);
    drainPosted_ = false;
  }
  inBatch_ = true;
  for (auto& work : running_) work();
  running_.clear();
  inBatch_ = false;
  if (std::exchange(flushAfterBatch_, false)) flush();
}

void QuicConnectionCore::flush() {
  if (inBatch_) {
    flushAfterBatch_ = true;
    return;
  }
  if (phase_ == Phase::closed || !conn_ || socketBlocked_ || flushing_) return;
  flushing_ = true;
  const ngtcp2_tstamp ts = now();
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  std::vector<std::int64_t> skipped;
  std::array<ngtcp2_vec, kMaxVectors> vectors{};
  int fatal = 0;
  int budget = kFlushBudget;
  bool packetOpen = false;  // ngtcp2 asked for more frames for the packet it builds
  bool moreToSend = false;

  judgeProbe();
  checkBlackHole();
  std::size_t packetRoom = 0;
  bool probing = false;  // the packet being built is a probe of a larger size
  // Whether the last packet built took new stream data: ngtcp2 puts what it sends again
  // first, so none was waiting then, and a probe now carries new data to be judged by.
  bool tookNewData = false;
  bool lastTookNewData = false;

  // A packet ngtcp2 holds open (it asked for more frames) is always finished before the loop
  // ends: ngtcp2 takes no other write while one is pending.
  for (; budget > 0 || packetOpen; --budget) {
    if (!packetOpen) {
      // Without shaping, room for the largest packet this endpoint sends: ngtcp2 keeps
      // ordinary packets to what the path has proved and needs the room for its probes.
      probing = false;
      probeStream_.reset();
      lastTookNewData = std::exchange(tookNewData, false);
      packetRoom = sizer_.ceiling();
      if (sizer_.shaping()) {
        packetRoom = sizer_.packetSize();
        if (auto probe = sizer_.wantedProbe();
            probe && lastTookNewData && datagramsOut_.empty() && canProbe(*probe)) {
          // The batch in hand leaves first: a probe that could not join it would be dropped
          // with a full socket, and judged lost.
          if (!sendBatch()) break;
          packetRoom = *probe;
          probing = true;
        }
      }
    }
    std::uint8_t* out = tx_.data() + txUsed_;
    ngtcp2_ssize written = 0;

    if (!datagramsOut_.empty() && !packetOpen) {
      int accepted = 0;
      const ByteBuffer& datagram = datagramsOut_.front();
      ngtcp2_vec vector{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      written = ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, out, packetRoom, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_NONE, nextDatagramId_, &vector, 1, ts);
      if (written < 0 && written != NGTCP2_ERR_WRITE_MORE) {
        if (ngtcp2_err_is_fatal(static_cast<int>(written))) {
          fatal = static_cast<int>(written);
          break;
        }
        accepted = 1;  // refused for good (too large for the path): dropped
        written = 0;
      }
      if (!accepted && written == 0) {
        const auto room = maxDatagramSize();
        if (room && datagram.size() <= *room) break;  // congestion: nothing may leave now
        accepted = 1;  // the path shrank below it: dropped
      }
      if (accepted) {
        ++nextDatagramId_;
        {
          std::lock_guard lock(publishedMutex_);
          datagramsOutBytes_ -= datagram.size();
        }
        datagramsOut_.pop_front();
      }
      if (written == 0) continue;
    } else {
      // The stream with the highest priority that has something to send and room to send it.
      QuicStreamCore* stream = nullptr;
      const bool connectionBlocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
      for (auto& [key, candidate] : ready_) {
        if (std::find(skipped.begin(), skipped.end(), candidate->id) != skipped.end()) continue;
        const bool hasBytes = candidate->sentOffset < candidate->writtenOffset;
        if (hasBytes && (connectionBlocked || ngtcp2_conn_get_max_stream_data_left(conn_, candidate->id) == 0)) {
          continue;
        }
        stream = candidate;
        break;
      }
      std::int64_t streamId = -1;
      std::size_t vectorCount = 0;
      std::uint32_t flags = stream ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::uint64_t offered = 0;
      if (stream) {
        streamId = stream->id;
        // From the first chunk not yet handed over, as much as one packet takes.
        for (std::size_t i = stream->sentChunks; i < stream->chunks.size(); ++i) {
          const auto& chunk = stream->chunks[i];
          const std::uint64_t start = chunk.endOffset - chunk.bytes.size();
          const std::uint64_t skip = stream->sentOffset > start ? stream->sentOffset - start : 0;
          vectors[vectorCount++] = {const_cast<std::uint8_t*>(chunk.bytes.data()) + skip, chunk.bytes.size() - skip};
          offered += chunk.bytes.size() - skip;
          if (vectorCount == kMaxVectors || offered >= packetRoom) break;
        }
        if (stream->finRequested && stream->sentOffset + offered == stream->writtenOffset) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize accepted = -1;
      written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, out, packetRoom, &accepted, flags, streamId,
                                          vectors.data(), vectorCount, ts);
      if (stream && accepted >= 0) {
        stream->sentOffset += static_cast<std::uint64_t>(accepted);
        if (accepted > 0) tookNewData = true;
        if (probing && accepted > 0) probeStream_ = {stream->id, stream->sentOffset};
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) {
          stream->finSent = true;
        }
        while (stream->sentChunks < stream->chunks.size() &&
               stream->chunks[stream->sentChunks].endOffset <= stream->sentOffset) {
          auto& chunk = stream->chunks[stream->sentChunks++];
          if (chunk.done) {
            chunk.done->settle({});
            chunk.done.reset();
          }
        }
        if (stream->sentOffset == stream->writtenOffset && (!stream->finRequested || stream->finSent)) {
          unready(*stream);
        }
      }
      packetOpen = written == NGTCP2_ERR_WRITE_MORE;
      if (written < 0) {
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          skipped.push_back(streamId);
          continue;
        }
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (stream) unready(*stream);
          continue;
        }
        fatal = static_cast<int>(written);
        break;
      }
      if (written == 0) break;
    }

    // Add the packet to the batch; equal-sized packets to one destination share one GSO send.
    const auto size = static_cast<std::size_t>(written);
    if (probing) {
      // A larger packet is judged by the new stream data it carries; one that took none
      // (rare after the check above) is not, and the size is tried again.
      if (probeStream_ && size > sizer_.packetSize()) probeSent(size);
      probeStream_.reset();
      probing = false;
    }
    sockaddr_storage to{};
    socklen_t toLength = 0;
    copyAddress(storage.path.remote, to, toLength);
    if (toLength == 0) {
      to = remote_;
      toLength = remoteLength_;
    }
    if (txUsed_ > 0 && (size > txSegment_ || txUsed_ + size > kBatchBytes || !sameSocketAddress(to, txTo_))) {
      // A larger packet cannot join this batch, nor one the batch has no room for: send the
      // batch first.
      if (!sendBatch()) break;  // the socket is full; QUIC sends the packet again when lost
      std::memmove(tx_.data(), out, size);
      out = tx_.data();
    }
    if (txUsed_ == 0) {
      txSegment_ = size;
      txTo_ = to;
      txToLength_ = toLength;
    }
    txUsed_ += size;
    const bool batchEnds = size < txSegment_ || txUsed_ / txSegment_ >= kBatchPackets ||
                           txUsed_ + txSegment_ > kBatchBytes;
    if (batchEnds && !sendBatch()) break;
  }
  if (budget <= 0) moreToSend = true;
  if (!socketBlocked_) sendBatch();
  flushing_ = false;
  if (fatal != 0) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, fatal, nullptr, 0);
    enterClosed({QuicClose::Kind::lost, 0, std::string("QUIC error: ") + ngtcp2_strerror(fatal)}, true, &error);
    return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  dropNearPacingDeadline();
  for (auto& [key, stream] : ready_) settleTaken(*stream);
  publish();
  armTimer();
  if (moreToSend) {
    loop_->post([weak = weak_from_this()] {
      if (auto connection = weak.lock()) connection->flush();
    });
  }
}

bool QuicConnectionCore::canProbe(std::size_t size) const {
  // A probe is a full packet of new stream data, with more to follow: the acknowledgements of
  // what follows declare a lost probe lost (ngtcp2's loss detection) well before a probe
  // timeout would send its data again unjudged. The stream first in line must have that much
  // to send and room to send it, and the congestion window room for the probe.
  if (phase_ != Phase::established || ready_.empty() || ngtcp2_conn_get_cwnd_left(conn_) < size) return false;
  const QuicStreamCore& stream = *ready_.begin()->second;
  return stream.writtenOffset - stream.sentOffset >= 2 * size && ngtcp2_conn_get_max_data_left(conn_) >= size &&
         ngtcp2_conn_get_max_stream_data_left(conn_, stream.id) >= size;
}

void QuicConnectionCore::probeSent(std::size_t size) {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  probe_ = Probe{probeStream_->first, probeStream_->second, stat.congestion_recovery_start_ts, false};
  sizer_.probeSent(size);
}

void QuicConnectionCore::judgeProbe() {
  if (!probe_) return;
  // A lost packet sent after the last congestion event starts a new one, and ngtcp2 detects
  // losses in the same acknowledgement that reported the data: a probe whose data was
  // acknowledged with the event unchanged arrived itself, not a copy sent after its loss.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.congestion_recovery_start_ts != probe_->recoveryStart) {
    probe_.reset();
    sizer_.probeAnswered(false);
    return;
  }
  if (probe_->acked) {
    probe_.reset();
    sizer_.probeAnswered(true);
    return;
  }
  const QuicStreamCore* stream = findStream(probe_->stream);
  if (!stream || stream->resetHere || stream->stopCode) {
    probe_.reset();
    sizer_.probeAbandoned();
  }
}

void QuicConnectionCore::checkBlackHole() {
  // Three probe timeouts in a row: a stall of a loaded peer seldom lasts that long, and a path
  // that shrank beneath grown packets would otherwise lose every retransmission until the
  // idle timeout.
  constexpr std::size_t kBlackHoleTimeouts = 3;
  if (!conn_ || !sizer_.shaping() || sizer_.packetSize() <= QuicPacketSizer::kMinimum) return;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.pto_count < kBlackHoleTimeouts) return;
  const std::size_t was = sizer_.packetSize();
  probe_.reset();
  sizer_.blackHoled();
  logLine("packets back to " + std::to_string(QuicPacketSizer::kMinimum) + " bytes: nothing of " +
          std::to_string(was) + " acknowledged after " + std::to_string(stat.pto_count) + " probe timeouts");
}

void QuicConnectionCore::dropNearPacingDeadline() {
  // ngtcp2 lets a packet out up to a millisecond before its pacing time, so a pacing deadline
  // nearer than that holds nothing back; yet as the connection's expiry it would wake the loop
  // after every burst only to be cleared. While nothing else is due, expiry handling clears it
  // at once (what is due is left to armTimer(), whose handling sends what it calls for).
  const ngtcp2_tstamp at = now();
  if (ngtcp2_conn_get_expiry(conn_) <= at) return;
  (void)ngtcp2_conn_handle_expiry(conn_, at);
}

void QuicConnectionCore::armTimer() {
  if (!conn_ || phase_ == Phase::closed) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry <= now()) {
    // Already due (mostly the pacing time of the packets just sent): handled once the loop is
    // through what it has in hand, without the timer's system calls and wake-up.
    if (expiryPosted_) return;
    expiryPosted_ = true;
    loop_->post([weak = weak_from_this()] {
      auto connection = weak.lock();
      if (!connection) return;
      connection->expiryPosted_ = false;
      connection->handleExpiry();
    });
    return;
  }
  // Re-arming costs a system call: a timer that fires early only finds nothing due and is
  // armed again, so it is moved only when the deadline comes closer.
  if (expiry >= timerDeadline_) return;
  timerDeadline_ = expiry;
  if (!timer_) timer_.emplace(loop_->io());
  timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_->async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error) return;
    if (auto connection = weak.lock()) connection->onTimer();
  });
}

void QuicConnectionCore::onTimer() {
  timerDeadline_ = UINT64_MAX;
  handleExpiry();
}

void QuicConnectionCore::handleExpiry() {
  if (!conn_ || phase_ == Phase::closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enterClosed({QuicClose::Kind::timedOut, 0, "idle timeout"}, false, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enterClosed({QuicClose::Kind::lost, 0, "the handshake timed out"}, false, nullptr);
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    enterClosed({QuicClose::Kind::lost, 0, std::string("QUIC error: ") + ngtcp2_strerror(rv)}, true, &error);
    return;
  }
  flush();
}

void QuicConnectionCore::publish() {
  for (auto& [id, stream] : streams_) {
    if (stream->localSend && !stream->sendClosed) countStreamLosses(*stream);
  }
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.congestion_recovery_start_ts != lastRecoveryStart_ && stat.congestion_recovery_start_ts != UINT64_MAX) {
    if (lastRecoveryStart_ != UINT64_MAX || stat.congestion_recovery_start_ts != 0) ++congestionEvents_;
    lastRecoveryStart_ = stat.congestion_recovery_start_ts;
  }
  // With shaping off ngtcp2 reports its ceiling; the size in use is the sizer's.
  const std::size_t mtu = sizer_.shaping() ? sizer_.packetSize() : ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::optional<std::size_t> maxDatagram;
  if (phase_ == Phase::established) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote && remote->max_datagram_frame_size > 0) {
      // What fits the smallest packet every QUIC path carries (1,200 bytes), so the answer
      // stays the same for the connection's life whatever path MTU discovery finds later:
      // a short header with the longest connection ID, packet number, AEAD tag, DATAGRAM
      // frame type and length.
      const std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
      const std::size_t byPath = NGTCP2_MAX_UDP_PAYLOAD_SIZE - overhead;
      const std::size_t byPeer = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
      maxDatagram = std::min(byPath, byPeer);
    }
  }
  followCurrentPath();
  std::lock_guard lock(publishedMutex_);
  published_.txDatagrams = txPackets_;
  published_.rxDatagrams = rxPackets_;
  published_.lostPackets = lostPackets_;
  // The path in use first; a relay the connection moved away from stays listed behind it.
  const bool relay = relayed_.load();
  published_.paths.resize(!relay && !relayURL_.empty() ? 2 : 1);
  if (published_.paths.size() == 2) {
    published_.paths[1] = QuicPathStats{};
    published_.paths[1].relay = true;
    published_.paths[1].remoteAddress = relayURL_;
  }
  QuicPathStats& path = published_.paths.front();
  path.selected = true;
  path.relay = relay;
  if (relay && relayURL_.empty()) relayURL_ = endpoint_->relayURLOf(reinterpret_cast<const sockaddr*>(&remote_));
  path.remoteAddress = relay ? relayURL_ : remoteText_;
  path.rttSeconds = static_cast<double>(stat.smoothed_rtt) / 1e9;
  path.txDatagrams = txPackets_;
  path.rxDatagrams = rxPackets_;
  path.txBytes = txBytes_;
  path.rxBytes = rxBytes_;
  path.cwnd = stat.cwnd;
  path.congestionEvents = congestionEvents_;
  path.lostPackets = lostPackets_;
  path.lostBytes = lostPackets_ * mtu;
  path.mtu = mtu;
  maxDatagram_ = maxDatagram;
  // Counted only once the direct path is what the connection shows, so whoever sees the count
  // also sees the path.
  if (directUncounted_ && !relay) {
    directUncounted_ = false;
    endpoint_->wentDirect();
  }
}

// Lost packets are those ngtcp2 declared lost that carried stream data (counted per stream by
// ngtcp2) or a datagram (reported one by one). Its only full report, the qlog stream, would cost
// the formatting of every packet's event.
void QuicConnectionCore::countStreamLosses(QuicStreamCore& stream) {
  const std::size_t lost = ngtcp2_conn_get_stream_loss_count(conn_, stream.id);
  if (lost <= stream.lossesCounted) return;
  lostPackets_ += lost - stream.lossesCounted;
  stream.lossesCounted = lost;
}

int QuicConnectionCore::onLostDatagram() {
  ++lostPackets_;
  return 0;
}

// ---- Life ----

void QuicConnectionCore::onEstablished(std::move_only_function<void(QuicResult<void>)> callback) {
  if (phase_ == Phase::established) {
    callback({});
  } else if (phase_ == Phase::closed) {
    callback(std::unexpected(closedError()));
  } else {
    establishedWaiters_.push_back(std::move(callback));
  }
}

int QuicConnectionCore::onHandshakeCompleted() {
  if (tlsContext_->provedIdentifier.empty()) {
    if (tlsContext_->failure.empty()) tlsContext_->failure = "the peer proved no Ed25519 key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  remoteIdentifier_ = tlsContext_->provedIdentifier;
  gnutls_datum_t selected{};
  const bool agreed = gnutls_alpn_get_selected_protocol(session_, &selected) == 0 && selected.size > 0;
  if (agreed) alpn_.assign(selected.data, selected.data + selected.size);
  if (side_ == Side::server) {
    if (!agreed) alpn_ = tlsContext_->offeredAlpn;
    onHandshakeConfirmed();
  }
  return 0;
}

int QuicConnectionCore::onHandshakeConfirmed() {
  if (phase_ != Phase::handshaking) return 0;
  phase_ = Phase::established;
  everEstablished_ = true;
  phaseSeen_.store(Phase::established);
  // Told from the loop, outside ngtcp2's callback: the listeners may close the connection.
  loop_->post([weak = weak_from_this()] {
    auto connection = weak.lock();
    if (!connection || connection->phase_ != Phase::established) return;
    auto waiters = std::move(connection->establishedWaiters_);
    connection->establishedWaiters_.clear();
    connection->publish();
    for (auto& waiter : waiters) waiter({});
    if (connection->side_ == Side::client && connection->relayed_.load()) connection->tryDirect();
  });
  return 0;
}

QuicError QuicConnectionCore::closedError() const {
  if (phase_ != Phase::closed || !close_) {
    return QuicError{QuicError::Kind::closed, "the connection is closed", std::nullopt, std::nullopt};
  }
  return QuicError{everEstablished_ ? QuicError::Kind::closed : QuicError::Kind::handshake,
                   close_->reason.empty() ? std::string("the connection is closed") : close_->reason, std::nullopt,
                   close_};
}

void QuicConnectionCore::enterClosed(QuicClose how, bool sendClose, const ngtcp2_connection_close_error* error) {
  if (phase_ == Phase::closed) return;
  auto keep = shared_from_this();
  const bool wasHandshaking = phase_ == Phase::handshaking;
  // The reason is published before the close packet leaves: a peer that reacts to the packet
  // may ask this side why it closed at once.
  {
    std::lock_guard lock(publishedMutex_);
    close_ = how;
  }
  if (sendClose && conn_ && error && !ngtcp2_conn_is_in_draining_period(conn_) &&
      !ngtcp2_conn_is_in_closing_period(conn_)) {
    if (!socketBlocked_) sendBatch();
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    std::array<std::uint8_t, QuicPacketSizer::kMinimum> packet{};
    ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(), packet.size(), error, now());
    if (written > 0) {
      sockaddr_storage to = remote_;
      socklen_t toLength = remoteLength_;
      if (storage.path.remote.addrlen > 0) copyAddress(storage.path.remote, to, toLength);
      endpoint_->send(reinterpret_cast<const sockaddr*>(&to), toLength, packet.data(), static_cast<std::size_t>(written),
                      0);
    }
  }
  phase_ = Phase::closed;
  phaseSeen_.store(Phase::closed);
  if (directTimer_) directTimer_->cancel();
  if (fallingBack_ && endpoint_) endpoint_->forgetRelayReopen(this);
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  QuicError failure = closedError();
  if (wasHandshaking) failure.kind = QuicError::Kind::handshake;

  auto established = std::move(establishedWaiters_);
  establishedWaiters_.clear();
  for (auto& waiter : established) waiter(std::unexpected(failure));
  for (auto& [id, stream] : streams_) {
    failSend(*stream, failure);
    serveReads(*stream);
  }
  for (auto& waiter : acceptBiWaiters_) waiter.settle(std::unexpected(failure));
  for (auto& waiter : acceptUniWaiters_) waiter.settle(std::unexpected(failure));
  acceptBiWaiters_.clear();
  acceptUniWaiters_.clear();
  for (auto& request : openWaiters_) {
    if (request.pair) request.pair->settle(std::unexpected(failure));
    if (request.uni) request.uni->settle(std::unexpected(failure));
  }
  openWaiters_.clear();
  std::deque<FirstAnswer<QuicResult<ByteBuffer>>::Producer> datagramReaders;
  {
    std::lock_guard lock(datagramMutex_);
    datagramReaders = std::move(datagramReaders_);
    datagramReaders_.clear();
  }
  for (auto& waiter : datagramReaders) waiter.settle(std::unexpected(failure));
  datagramsOut_.clear();
  ready_.clear();

  std::vector<FirstAnswer<std::optional<QuicClose>>::Producer> closedWaiters;
  {
    std::lock_guard lock(publishedMutex_);
    closedWaiters = std::move(closedWaiters_);
    closedWaiters_.clear();
    datagramsOutBytes_ = 0;
    maxDatagram_.reset();
  }
  for (auto& waiter : closedWaiters) waiter.settle(how);
  if (endpoint_) endpoint_->closed(keep);
}

void QuicConnectionCore::abandon(const std::string& why) {
  enterClosed({QuicClose::Kind::endpointClosed, 0, why}, false, nullptr);
  endpoint_ = nullptr;
}

void QuicConnectionCore::close(std::uint64_t code, const std::string& reason) {
  if (phase_ == Phase::closed) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enterClosed({QuicClose::Kind::local, code, reason}, true, &error);
}

void QuicConnectionCore::closeForEndpoint() {
  if (phase_ == Phase::closed) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  static constexpr std::string_view kReason = "endpoint closed";
  ngtcp2_connection_close_error_set_application_error(
      &error, 0, reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
  enterClosed({QuicClose::Kind::endpointClosed, 0, std::string(kReason)}, true, &error);
}

bool QuicConnectionCore::updateKeys() {
  if (phase_ != Phase::established || !conn_) return false;
  // ngtcp2 derives the next keys only while it reads or writes, once a probe timeout passed
  // since the last update was confirmed: a write first, so an idle connection has them too.
  flush();
  if (ngtcp2_conn_initiate_key_update(conn_, now()) != 0) return false;
  flush();
  return true;
}

std::optional<QuicClose> QuicConnectionCore::closeInfo() const {
  std::lock_guard lock(publishedMutex_);
  return close_;
}

FirstAnswer<std::optional<QuicClose>> QuicConnectionCore::closedAnswer() {
  FirstAnswer<std::optional<QuicClose>> answer(std::nullopt);
  std::unique_lock lock(publishedMutex_);
  if (close_) {
    auto how = close_;
    lock.unlock();
    answer.settle(std::move(how));
    return answer;
  }
  closedWaiters_.push_back(answer.producer());
  return answer;
}

bool QuicConnectionCore::relayed() const { return relayed_.load(); }

std::string QuicConnectionCore::remoteAddressText() const {
  std::lock_guard lock(publishedMutex_);
  return remoteText_;
}

// ---- Direct paths ----

void QuicConnectionCore::followCurrentPath() {
  if (!conn_) return;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  if (!current || current->remote.addrlen == 0) return;
  sockaddr_storage remote{};
  socklen_t length = 0;
  copyAddress(current->remote, remote, length);
  if (sameSocketAddress(remote, remote_)) return;
  const bool wasRelayed = relayed_.load();
  if (wasRelayed && relayURL_.empty()) relayURL_ = endpoint_->relayURLOf(reinterpret_cast<const sockaddr*>(&remote_));
  if (wasRelayed) relayRemote_ = remote_;
  remote_ = remote;
  remoteLength_ = length;
  const bool relayed = relayedSession(reinterpret_cast<const sockaddr*>(&remote_)).has_value();
  probe_.reset();
  sizer_.pathChanged(routeMtu(reinterpret_cast<const sockaddr*>(&remote_), remoteLength_),
                     remote_.ss_family == AF_INET6, relayed);
  if (side_ == Side::server && direct_ && !wasRelayed && relayed) {
    direct_ = false;
    logLine("the peer came back through the relay");
  }
  relayed_.store(relayed);
  std::lock_guard lock(publishedMutex_);
  remoteText_ = socketAddressText(reinterpret_cast<const sockaddr*>(&remote_));
}

void QuicConnectionCore::tryDirect() {
  if (phase_ != Phase::established || !conn_ || direct_ || validatingDirect_ || !relayed_.load()) return;
  auto candidate = endpoint_->directCandidate(reinterpret_cast<const sockaddr*>(&remote_));
  if (!candidate) return;
  directCandidate_ = candidate->first;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLength_},
                   {reinterpret_cast<sockaddr*>(&directCandidate_), candidate->second},
                   nullptr};
  const int rv = ngtcp2_conn_initiate_migration(conn_, &path, now());
  if (rv == NGTCP2_ERR_CONN_ID_BLOCKED && directTries_ == 0 && ++spareCidWaits_ <= kSpareCidWaits) {
    // The host's spare connection IDs are still on their way.
    retryDirectLater(std::chrono::milliseconds(100));
    return;
  }
  if (rv != 0) {
    const std::string why = rv == NGTCP2_ERR_CONN_ID_BLOCKED ? "no spare connection ID from the peer" : ngtcp2_strerror(rv);
    if (directTries_ > 0) {
      // Logged before it is counted: whoever sees the count may read the line.
      logLine("hole punch failed: " + why);
      endpoint_->holepunchFailed();
    } else {
      logLine("hole punch not started: " + why);
    }
    directTries_ = kDirectTries;
    return;
  }
  if (directTries_++ == 0) {
    endpoint_->holepunchStarted();
    logLine("hole punch started towards " + socketAddressText(reinterpret_cast<const sockaddr*>(&directCandidate_)));
  }
  validatingDirect_ = true;
  flush();
}

void QuicConnectionCore::retryDirectLater(std::chrono::milliseconds delay) {
  if (!directTimer_) directTimer_.emplace(loop_->io());
  directTimer_->expires_after(delay);
  directTimer_->async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error) return;
    if (auto connection = weak.lock()) connection->tryDirect();
  });
}

int QuicConnectionCore::onPathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result result) {
  const bool toRelay = relayedSession(path->remote.addr).has_value();
  if (result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS && !toRelay) {
    validatingDirect_ = false;
    if (!direct_ && (relayed_.load() || !relayURL_.empty())) {
      direct_ = true;
      directUncounted_ = !everDirect_;
      everDirect_ = true;
      if (side_ == Side::client) {
        logLine("direct path validated: " + socketAddressText(path->remote.addr));
        directHeard_ = now();
        // Keep-alives make a quiet peer answer, so silence on the path means it is gone.
        ngtcp2_conn_set_keep_alive_timeout(conn_, kDirectKeepAlive);
        loop_->post([weak = weak_from_this()] {
          if (auto connection = weak.lock()) connection->watchDirect();
        });
      }
    }
    return 0;
  }
  if (side_ != Side::client || toRelay || !validatingDirect_) return 0;
  validatingDirect_ = false;
  if (directTries_ >= kDirectTries) {
    logLine("hole punch failed: " + socketAddressText(path->remote.addr) + " did not answer " +
            std::to_string(kDirectTries) + " validations");
    endpoint_->holepunchFailed();
    return 0;
  }
  // Told from the loop: a new migration may not start inside ngtcp2's callback.
  loop_->post([weak = weak_from_this()] {
    if (auto connection = weak.lock()) connection->retryDirectLater(std::chrono::milliseconds(500));
  });
  return 0;
}

void QuicConnectionCore::watchDirect() {
  if (phase_ != Phase::established || !conn_ || !direct_) return;
  const ngtcp2_tstamp at = now();
  const auto idle = static_cast<ngtcp2_duration>(limits_.idleTimeoutSeconds * 1e9);
  const ngtcp2_duration bound = std::min(std::max(kDirectSilence, 4 * ngtcp2_conn_get_pto(conn_)), idle / 2);
  if (at > directHeard_ && at - directHeard_ > bound) {
    leaveDirect(at - directHeard_);
    return;
  }
  if (!directTimer_) directTimer_.emplace(loop_->io());
  directTimer_->expires_after(kDirectWatch);
  directTimer_->async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error) return;
    if (auto connection = weak.lock()) connection->watchDirect();
  });
}

void QuicConnectionCore::leaveDirect(ngtcp2_duration silence) {
  direct_ = false;
  fallingBack_ = true;
  relayAsks_ = 0;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 0);
  logLine("direct path lost (" + remoteAddressText() + " silent for " +
          std::to_string(silence / NGTCP2_MILLISECONDS) + " ms): back through the relay");
  endpoint_->directLost();
  askRelayAgain();
}

void QuicConnectionCore::askRelayAgain() {
  if (phase_ != Phase::established || !fallingBack_) return;
  if (relayAsks_++ >= kRelayAsks) {
    fallingBack_ = false;
    endpoint_->forgetRelayReopen(this);
    logLine("the relay did not answer: no way back from the lost direct path");
    return;
  }
  endpoint_->reopenRelaySession(reinterpret_cast<const sockaddr*>(&relayRemote_), shared_from_this());
  if (!directTimer_) directTimer_.emplace(loop_->io());
  directTimer_->expires_after(std::chrono::seconds(1));
  directTimer_->async_wait([weak = weak_from_this()](const asio::error_code& error) {
    if (error) return;
    if (auto connection = weak.lock()) connection->askRelayAgain();
  });
}

void QuicConnectionCore::relaySessionReady(const sockaddr_storage& relayed) {
  if (phase_ != Phase::established || !conn_ || !fallingBack_) return;
  sockaddr_storage to = relayed;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&relayLocal_), static_cast<socklen_t>(sizeof(sockaddr_in6))},
                   {reinterpret_cast<sockaddr*>(&to), static_cast<socklen_t>(sizeof(sockaddr_in6))},
                   nullptr};
  // At once: the direct path is dead, there is nothing to wait for.
  const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now());
  if (rv != 0) {
    // Mostly no spare connection ID: the next answer of the relay tries again.
    logLine(std::string("back through the relay refused: ") + ngtcp2_strerror(rv));
    return;
  }
  fallingBack_ = false;
  if (directTimer_) directTimer_->cancel();
  flush();
  if (directComebacks_++ < kDirectComebacks) {
    directTries_ = 0;
    spareCidWaits_ = 0;
    retryDirectLater(std::chrono::milliseconds(static_cast<std::int64_t>(limits_.directComebackSeconds * 1000)));
  }
}

void QuicConnectionCore::logLine(const std::string& text) {
  if (!endpoint_ || logLines_ >= kPathLogLines) return;
  if (++logLines_ == kPathLogLines) {
    endpoint_->log("P2P " + remoteIdentifier_.substr(0, 10) + ": " + text + " (further path lines left out)");
    return;
  }
  endpoint_->log("P2P " + remoteIdentifier_.substr(0, 10) + ": " + text);
}

std::optional<std::size_t> QuicConnectionCore::maxDatagramSize() const {
  std::lock_guard lock(publishedMutex_);
  return maxDatagram_;
}

std::size_t QuicConnectionCore::datagramSendBufferSpace() const {
  std::lock_guard lock(publishedMutex_);
  return datagramsOutBytes_ >= limits_.datagramQueueBytes ? 0 : limits_.datagramQueueBytes - datagramsOutBytes_;
}

QuicConnectionStats QuicConnectionCore::stats() const {
  std::lock_guard lock(publishedMutex_);
  return published_;
}

QuicResult<void> QuicConnectionCore::queueDatagram(ByteBuffer datagram) {
  {
    std::lock_guard lock(publishedMutex_);
    if (close_) {
      return std::unexpected(QuicError{QuicError::Kind::closed, close_->reason, std::nullopt, close_});
    }
    if (!maxDatagram_) return quicFailure(QuicError::Kind::datagramsUnsupported, "the peer takes no datagrams");
    if (datagram.size() > *maxDatagram_) {
      return quicFailure(QuicError::Kind::datagramTooLarge, "a datagram of " + std::to_string(datagram.size()) +
                                                     " bytes is larger than the " + std::to_string(*maxDatagram_) +
                                                     " the path takes");
    }
    if (datagramsOutBytes_ + datagram.size() > limits_.datagramQueueBytes) {
      return quicFailure(QuicError::Kind::datagramQueueFull, "the datagram queue is full");
    }
    datagramsOutBytes_ += datagram.size();
  }
  submit([self = shared_from_this(), datagram = std::move(datagram)]() mutable {
    if (self->phase_ == Phase::closed) return;
    self->datagramsOut_.push_back(std::move(datagram));
    self->flush();
  });
  return {};
}

// ---- Datagrams ----

int QuicConnectionCore::onDatagram(const std::uint8_t* data, std::size_t size) {
  ByteBuffer datagram = ByteBuffer::copyOf(ByteView(data, size));
  std::unique_lock lock(datagramMutex_);
  while (!datagramReaders_.empty()) {
    auto reader = std::move(datagramReaders_.front());
    datagramReaders_.pop_front();
    lock.unlock();
    if (reader.settle(datagram)) return 0;
    lock.lock();
  }
  // Unread datagrams are bounded: the oldest make room for the newest.
  if (size > limits_.datagramQueueBytes) return 0;
  while (!datagramsIn_.empty() && datagramsInBytes_ + size > limits_.datagramQueueBytes) {
    datagramsInBytes_ -= datagramsIn_.front().size();
    datagramsIn_.pop_front();
  }
  datagramsIn_.push_back(std::move(datagram));
  datagramsInBytes_ += size;
  return 0;
}

void QuicConnectionCore::readDatagram(FirstAnswer<QuicResult<ByteBuffer>>::Producer answer) {
  // Any thread: a backlog is handed out here without a trip through the loop.
  std::unique_lock lock(datagramMutex_);
  if (!datagramsIn_.empty()) {
    ByteBuffer datagram = std::move(datagramsIn_.front());
    datagramsIn_.pop_front();
    datagramsInBytes_ -= datagram.size();
    lock.unlock();
    answer.settle(std::move(datagram));
    return;
  }
  if (phaseSeen_.load() == Phase::closed) {
    lock.unlock();
    auto close = closeInfo();
    answer.settle(std::unexpected(QuicError{QuicError::Kind::closed, close ? close->reason : "the connection is closed",
                                            std::nullopt, close}));
    return;
  }
  datagramReaders_.push_back(std::move(answer));
}

// ---- Connection IDs ----

int QuicConnectionCore::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  randomBytes(cid->data, length);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (endpoint_) endpoint_->addCid(*cid, shared_from_this());
  ownCids_.push_back(*cid);
  return 0;
}

int QuicConnectionCore::onRemoveConnectionId(const ngtcp2_cid* cid) {
  if (endpoint_) endpoint_->removeCid(*cid);
  return 0;
}

}  // namespace tavrel::quic
