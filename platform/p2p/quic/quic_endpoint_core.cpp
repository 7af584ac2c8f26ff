#include "platform/p2p/quic/quic_endpoint_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "platform/p2p/quic/quic_connection_core.h"
#include "platform/p2p/quic/quic_io_loop.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavrel::quic {

CidKey cidKey(const std::uint8_t* data, std::size_t length) {
  CidKey key;
  key.length = static_cast<std::uint8_t>(std::min<std::size_t>(length, key.bytes.size()));
  std::memcpy(key.bytes.data(), data, key.length);
  return key;
}

std::string socketAddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

namespace {

constexpr std::uint8_t kRelayedPrefix[8] = {0xfd, 0x54, 0x61, 0x76, 0x72, 0x65, 0x6c, 0x00};
constexpr std::size_t kMaxRelaySessions = 4096;
constexpr int kRelayDialTries = 10;
// Punches go out every 200 ms for 5 s from the moment a relayed session opens: long enough
// to cover the handshake through the relay and the first validations of the direct path.
constexpr int kPunches = 25;
constexpr auto kPunchInterval = std::chrono::milliseconds(200);

}  // namespace

// Same family, address and port; no text is made (this runs for every packet received).
bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

namespace {

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) { return sameSocketAddress(a, b); }

// The address without the port: what limits handshakes per source.
std::string sourceKeyOf(const sockaddr_storage& from) {
  std::string text = socketAddressText(reinterpret_cast<const sockaddr*>(&from));
  return text.substr(0, text.rfind(':'));
}

}  // namespace

sockaddr_storage relayedAddress(std::uint64_t session) {
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(relay::kDefaultPort);
  std::memcpy(v6->sin6_addr.s6_addr, kRelayedPrefix, 8);
  for (int i = 0; i < 8; ++i) v6->sin6_addr.s6_addr[8 + i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
  return storage;
}

sockaddr_storage relayLocalAddress() {
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(relay::kDefaultPort);
  std::memcpy(v6->sin6_addr.s6_addr, kRelayedPrefix, 8);
  v6->sin6_addr.s6_addr[7] = 0x01;  // outside the session addresses, whose eighth byte is 0
  return storage;
}

std::optional<std::pair<sockaddr_storage, socklen_t>> parseSocketAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = text.substr(colon + 1);
  if (portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long port = std::stoul(portText);
  if (port == 0 || port > 65535) return std::nullopt;
  asio::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  const asio::ip::udp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, endpoint.data(), endpoint.size());
  out.second = static_cast<socklen_t>(endpoint.size());
  return out;
}

std::optional<std::uint64_t> relayedSession(const sockaddr* address) {
  if (address->sa_family != AF_INET6) return std::nullopt;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (std::memcmp(v6->sin6_addr.s6_addr, kRelayedPrefix, 8) != 0) return std::nullopt;
  std::uint64_t session = 0;
  for (int i = 0; i < 8; ++i) session = session << 8 | v6->sin6_addr.s6_addr[8 + i];
  return session;
}

QuicEndpointCore::QuicEndpointCore(std::shared_ptr<QuicIoLoop> loop, std::shared_ptr<QuicTls> tls, QuicLimits limits)
    : loop_(std::move(loop)), tls_(std::move(tls)), limits_(limits), socket_(loop_->io()),
      rxBuffer_(kBatch * kMessageRoom) {}

QuicEndpointCore::~QuicEndpointCore() = default;

QuicResult<void> QuicEndpointCore::bind(const std::string& host, std::uint16_t port) {
  asio::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return quicFailure(QuicError::Kind::invalid, "not a numeric address: " + host);
  asio::ip::udp::endpoint local(address, port);
  socket_.open(local.protocol(), error);
  // An IPv6 socket carries IPv6 only, so the IPv4 socket of the same endpoint may share its port.
  if (!error && local.protocol() == asio::ip::udp::v6()) socket_.set_option(asio::ip::v6_only(true), error);
  if (!error) socket_.non_blocking(true, error);
  if (!error) {
    // Bulk transfers keep many packets in flight; small kernel buffers would drop them.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), error);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), error);
    error.clear();
  }
  if (!error) socket_.bind(local, error);
  if (error) return quicFailure(QuicError::Kind::io, "bind " + host + ":" + std::to_string(port) + ": " + error.message());
  fd_ = socket_.native_handle();
  // Receive offload: a run of packets arrives in one message, which spares the kernel a
  // trip through the stack per packet (and on loopback the split of our own GSO sends).
  const int on = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  auto bound = socket_.local_endpoint(error);
  port_ = bound.port();
  localLength_ = static_cast<socklen_t>(bound.size());
  std::memcpy(&local_, bound.data(), bound.size());
  boundText_ = socketAddressText(reinterpret_cast<const sockaddr*>(&local_));
  return {};
}

void QuicEndpointCore::start() {
  loop_->post([this] { armReceive(); });
}

void QuicEndpointCore::armReceive() {
  if (closed_) return;
  socket_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& error) {
    if (error || closed_) return;
    receiveBatch();
    armReceive();
  });
}

void QuicEndpointCore::receiveBatch() {
  constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(int));
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_storage, kBatch> sources{};
  alignas(cmsghdr) std::array<std::array<char, kControlRoom>, kBatch> controls{};
  // A bounded number of batches per wakeup keeps timers and sends of the loop going.
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {rxBuffer_.data() + i * kMessageRoom, kMessageRoom};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = kControlRoom;
      }
    }
    int count = recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) break;
    receivedAt_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
    for (int i = 0; i < count; ++i) {
      const msghdr& header = messages[i].msg_hdr;
      if (header.msg_flags & MSG_TRUNC) continue;
      const std::uint8_t* data = rxBuffer_.data() + i * kMessageRoom;
      const std::size_t size = messages[i].msg_len;
      std::size_t segment = size;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); gro_ && c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int value = 0;
          std::memcpy(&value, CMSG_DATA(c), sizeof value);
          if (value > 0) segment = static_cast<std::size_t>(value);
        }
      }
      // Each packet of a run is routed alone; only the last may be shorter.
      for (std::size_t offset = 0; offset < size; offset += segment) {
        route(data + offset, std::min(segment, size - offset), sources[i], header.msg_namelen);
      }
    }
    // Answer once per batch: acknowledgements and replies leave together.
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& connection : touched) connection->flush();
    if (static_cast<std::size_t>(count) < kBatch) break;
  }
}

void QuicEndpointCore::route(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                             socklen_t fromLength) {
  // Relays never speak QUIC, and QUIC packets may have any first byte (the fixed bit can be
  // greased): whatever comes from a relay we use is a relay message, anything else is QUIC.
  if (isRelaySource(from)) {
    handleRelay(data, size, from);
    return;
  }
  // A peer's punch did its work on the way in (it opened our NAT's mapping); nothing else.
  if (relay::isPunch(ByteView(data, size))) return;
  routeQuic(data, size, from, fromLength);
}

bool QuicEndpointCore::isRelaySource(const sockaddr_storage& from) const {
  if (relays_.empty() && pendingRelayDials_.empty() && relaySessions_.empty()) return false;
  return std::any_of(relays_.begin(), relays_.end(), [&](const auto& r) { return sameAddress(r.address, from); }) ||
         std::any_of(pendingRelayDials_.begin(), pendingRelayDials_.end(),
                     [&](const auto& p) { return sameAddress(p.relay.address, from); }) ||
         std::any_of(relaySessions_.begin(), relaySessions_.end(),
                     [&](const auto& entry) { return sameAddress(entry.second.relay, from); });
}

void QuicEndpointCore::routeQuic(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                                 socklen_t fromLength) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
  if (rv != 0) {
    droppedPackets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const CidKey key = cidKey(vc.dcid, vc.dcidlen);
  if (!lastRouted_ || !(key == lastCid_)) {
    auto found = byCid_.find(key);
    if (found == byCid_.end()) {
      acceptNew(data, size, from, fromLength);
      return;
    }
    lastCid_ = key;
    lastRouted_ = found->second;
  }
  // Touched first: the batch's list keeps the connection alive while the packet may close
  // and unlist it.
  touch(lastRouted_);
  touched_.back()->receivePacket(data, size, reinterpret_cast<const sockaddr*>(&from), fromLength, receivedAt_);
}

void QuicEndpointCore::acceptNew(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from,
                                 socklen_t fromLength) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, data, size) != 0) {
    droppedPackets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string source = sourceKeyOf(from);
  if (connections_.size() >= limits_.maxConnections || handshakesBySource_[source] >= limits_.maxHandshakesPerSource) {
    // Dropped without state; the client's handshake times out.
    refusedBusy_.fetch_add(1, std::memory_order_relaxed);
    if (handshakesBySource_[source] == 0) handshakesBySource_.erase(source);
    return;
  }
  auto connection = std::make_shared<QuicConnectionCore>(*this, loop_, QuicConnectionCore::Side::server, from, fromLength);
  auto started = connection->startServer(*tls_, header, limits_, local_, localLength_);
  if (!started) {
    handshakeFailures_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  connection->setSourceKey(source);
  ++handshakesBySource_[source];
  connections_.push_back(connection);
  addCid(header.dcid, connection);
  connection->onEstablished([this, weak = std::weak_ptr(connection)](QuicResult<void> result) {
    auto connection = weak.lock();
    if (!connection) return;
    if (result) {
      established(connection);
    } else {
      handshakeFailed(connection);
    }
  });
  touch(connection);
  connection->receivePacket(data, size, reinterpret_cast<const sockaddr*>(&from), fromLength, receivedAt_);
}

// Leaves the connection last in the list: the one the packet in hand goes to.
void QuicEndpointCore::touch(const std::shared_ptr<QuicConnectionCore>& connection) {
  if (!touched_.empty() && touched_.back() == connection) return;
  std::erase(touched_, connection);
  touched_.push_back(connection);
}

void QuicEndpointCore::forgetLastRoute() {
  lastRouted_.reset();
  lastCid_ = {};
}

void QuicEndpointCore::established(const std::shared_ptr<QuicConnectionCore>& connection) {
  connsOpened_.fetch_add(1, std::memory_order_relaxed);
  if (!connection->relayed()) connsDirect_.fetch_add(1, std::memory_order_relaxed);
  if (connection->side() != QuicConnectionCore::Side::server) return;
  if (auto it = handshakesBySource_.find(connection->sourceKey()); it != handshakesBySource_.end()) {
    if (--it->second == 0) handshakesBySource_.erase(it);
  }
  connection->setSourceKey({});
  if (!acceptWaiters_.empty()) {
    auto waiter = std::move(acceptWaiters_.front());
    acceptWaiters_.pop_front();
    waiter.settle(QuicConnection(connection));
    return;
  }
  if (acceptQueue_.size() >= limits_.maxPendingAccepts) {
    refusedBusy_.fetch_add(1, std::memory_order_relaxed);
    connection->close(1, "too many connections waiting");
    return;
  }
  acceptQueue_.emplace_back(connection);
}

void QuicEndpointCore::handshakeFailed(const std::shared_ptr<QuicConnectionCore>& connection) {
  handshakeFailures_.fetch_add(1, std::memory_order_relaxed);
  if (auto it = handshakesBySource_.find(connection->sourceKey()); it != handshakesBySource_.end()) {
    if (--it->second == 0) handshakesBySource_.erase(it);
  }
  connection->setSourceKey({});
}

void QuicEndpointCore::closed(const std::shared_ptr<QuicConnectionCore>& connection) {
  if (!connection->sourceKey().empty()) handshakeFailed(connection);
  dropConnection(connection);
}

void QuicEndpointCore::dropConnection(const std::shared_ptr<QuicConnectionCore>& connection) {
  forgetLastRoute();
  std::erase(connections_, connection);
  std::erase_if(byCid_, [&](const auto& entry) { return entry.second == connection; });
}

void QuicEndpointCore::addCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnectionCore>& connection) {
  forgetLastRoute();
  byCid_[cidKey(cid.data, cid.datalen)] = connection;
}

void QuicEndpointCore::removeCid(const ngtcp2_cid& cid) {
  forgetLastRoute();
  byCid_.erase(cidKey(cid.data, cid.datalen));
}

QuicEndpointCore::SendResult QuicEndpointCore::send(const sockaddr* to, socklen_t toLength, const std::uint8_t* data,
                                                    std::size_t size, std::size_t segment) {
  if (closed_) return SendResult::failed;
  if (auto session = relayedSession(to)) {
    auto found = relaySessions_.find(*session);
    if (found == relaySessions_.end()) return SendResult::sent;  // the session is gone: the packet is lost
    const std::size_t step = segment > 0 ? segment : size;
    for (std::size_t offset = 0; offset < size; offset += step) {
      relay::Data wrapped{*session, Bytes(data + offset, data + std::min(size, offset + step))};
      sendRelay(found->second.relay, found->second.length, wrapped);
    }
    return SendResult::sent;
  }
  iovec vector{const_cast<std::uint8_t*>(data), size};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = toLength;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (gso_ && segment > 0 && size > segment) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto value = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &value, sizeof value);
  }
  for (;;) {
    ssize_t sent = sendmsg(fd_, &message, MSG_DONTWAIT);
    if (sent >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::blocked;
    if (message.msg_control && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No segmentation offload here: send the batch packet by packet from now on.
      gso_ = false;
      for (std::size_t offset = 0; offset < size; offset += segment) {
        auto result = send(to, toLength, data + offset, std::min(segment, size - offset), 0);
        if (result != SendResult::sent) return result;
      }
      return SendResult::sent;
    }
    // Unreachable destinations and the like: the packet is lost, QUIC recovers or times out.
    return SendResult::sent;
  }
}

void QuicEndpointCore::waitWritable(std::shared_ptr<QuicConnectionCore> connection) {
  blocked_.push_back(connection);
  if (writableArmed_ || closed_) return;
  writableArmed_ = true;
  socket_.async_wait(asio::socket_base::wait_write, [this](const asio::error_code& error) {
    writableArmed_ = false;
    if (error || closed_) return;
    auto blocked = std::move(blocked_);
    blocked_.clear();
    for (auto& weak : blocked) {
      if (auto connection = weak.lock()) connection->socketWritable();
    }
  });
}

void QuicEndpointCore::acceptNext(FirstAnswer<std::optional<QuicConnection>>::Producer answer) {
  loop_->post([this, answer = std::move(answer)]() mutable {
    if (closed_) return;  // the dropped answer falls back to none
    if (!acceptQueue_.empty()) {
      auto connection = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      answer.settle(std::move(connection));
      return;
    }
    acceptWaiters_.push_back(std::move(answer));
  });
}

void QuicEndpointCore::dial(std::string host, std::uint16_t port, std::string identifier, std::vector<std::string> alpns,
                            FirstAnswer<QuicResult<QuicConnection>>::Producer answer) {
  loop_->post([this, host = std::move(host), port, identifier = std::move(identifier), alpns = std::move(alpns),
               answer = std::move(answer)]() mutable {
    if (closed_) {
      answer.settle(quicFailure(QuicError::Kind::endpointClosed, "the endpoint is closed"));
      return;
    }
    asio::error_code error;
    auto address = asio::ip::make_address(host, error);
    if (error) {
      answer.settle(quicFailure(QuicError::Kind::invalid, "not a numeric address: " + host));
      return;
    }
    asio::ip::udp::endpoint remote(address, port);
    if (remote.protocol() != socket_.local_endpoint(error).protocol()) {
      answer.settle(quicFailure(QuicError::Kind::invalid, "the endpoint's socket cannot reach " + host));
      return;
    }
    sockaddr_storage to{};
    std::memcpy(&to, remote.data(), remote.size());
    startClient(to, static_cast<socklen_t>(remote.size()), identifier, alpns, std::move(answer));
  });
}

void QuicEndpointCore::startClient(const sockaddr_storage& to, socklen_t toLength, const std::string& identifier,
                                   const std::vector<std::string>& alpns,
                                   FirstAnswer<QuicResult<QuicConnection>>::Producer answer) {
  auto connection = std::make_shared<QuicConnectionCore>(*this, loop_, QuicConnectionCore::Side::client, to, toLength);
  auto started = connection->startClient(*tls_, identifier, alpns.empty() ? tls_->alpns() : alpns, limits_, local_,
                                         localLength_);
  if (!started) {
    answer.settle(std::unexpected(started.error()));
    return;
  }
  connections_.push_back(connection);
  connection->onEstablished([this, weak = std::weak_ptr(connection), answer = std::move(answer)](
                                QuicResult<void> result) mutable {
    auto connection = weak.lock();
    if (!connection) return;
    if (!result) {
      handshakeFailures_.fetch_add(1, std::memory_order_relaxed);
      answer.settle(std::unexpected(result.error()));
      return;
    }
    established(connection);
    answer.settle(QuicConnection(connection));
  });
  connection->flush();
}

// ---- Relay ----

void QuicEndpointCore::useRelays(std::vector<QuicRelayTarget> relays, crypto::Ed25519PrivateKey key) {
  loop_->post([this, relays = std::move(relays), key = std::move(key)]() mutable {
    if (closed_ || relays.empty()) return;
    relays_ = std::move(relays);
    relayKey_ = std::move(key);
    relayTimer_ = std::make_unique<asio::steady_timer>(loop_->io());
    tickRelay();
  });
}

void QuicEndpointCore::waitOnline(FirstAnswer<bool>::Producer answer) {
  loop_->post([this, answer = std::move(answer)]() mutable {
    if (closed_) {
      answer.settle(false);
    } else if (registered_) {
      answer.settle(true);
    } else {
      onlineWaiters_.push_back(std::move(answer));
    }
  });
}

std::optional<std::string> QuicEndpointCore::homeRelay() const {
  std::lock_guard lock(homeMutex_);
  return homeRelay_;
}

std::optional<std::string> QuicEndpointCore::relayRefusal() const {
  std::lock_guard lock(homeMutex_);
  return relayRefusal_;
}

std::string QuicEndpointCore::relayURLOf(const sockaddr* address) const {
  auto session = relayedSession(address);
  if (!session) return {};
  auto found = relaySessions_.find(*session);
  return found == relaySessions_.end() ? std::string("relay") : found->second.url;
}

std::optional<std::pair<sockaddr_storage, socklen_t>> QuicEndpointCore::directCandidate(const sockaddr* relayed) const {
  auto session = relayedSession(relayed);
  if (!session) return std::nullopt;
  auto found = relaySessions_.find(*session);
  if (found == relaySessions_.end() || !found->second.peer) return std::nullopt;
  if (found->second.peer->first.ss_family != local_.ss_family) return std::nullopt;
  return found->second.peer;
}

void QuicEndpointCore::startPunching(std::uint64_t session, const sockaddr_storage& to, socklen_t toLength) {
  if (to.ss_family != local_.ss_family) return;  // this socket cannot reach it
  auto it = std::find_if(punches_.begin(), punches_.end(), [&](const auto& p) { return p.session == session; });
  if (it == punches_.end()) {
    if (punches_.size() >= kMaxRelaySessions) return;
    punches_.push_back(PunchTarget{session, to, toLength, kPunches});
  } else {
    it->to = to;
    it->length = toLength;
    it->left = kPunches;
  }
  sendRelay(to, toLength, relay::Punch{session});
  if (punchTimer_) return;  // already ticking
  punchTimer_ = std::make_unique<asio::steady_timer>(loop_->io());
  punchTimer_->expires_after(kPunchInterval);
  punchTimer_->async_wait([this](const asio::error_code& error) {
    if (!error) tickPunches();
  });
}

void QuicEndpointCore::tickPunches() {
  if (closed_) return;
  for (auto& punch : punches_) {
    sendRelay(punch.to, punch.length, relay::Punch{punch.session});
    --punch.left;
  }
  std::erase_if(punches_, [](const auto& p) { return p.left <= 0; });
  if (punches_.empty()) {
    punchTimer_.reset();
    return;
  }
  punchTimer_->expires_after(kPunchInterval);
  punchTimer_->async_wait([this](const asio::error_code& error) {
    if (!error) tickPunches();
  });
}

void QuicEndpointCore::setOnline(bool online) {
  registered_ = online;
  // The home relay stays in the address while it is away: tickets keep naming it.
  if (!online) return;
  {
    std::lock_guard lock(homeMutex_);
    homeRelay_ = relays_[relayIndex_].url;
    relayRefusal_.reset();
  }
  auto waiters = std::move(onlineWaiters_);
  onlineWaiters_.clear();
  for (auto& waiter : waiters) waiter.settle(true);
}

void QuicEndpointCore::sendRelay(const sockaddr_storage& to, socklen_t toLength, const relay::Message& message) {
  const Bytes bytes = relay::encode(message);
  send(reinterpret_cast<const sockaddr*>(&to), toLength, bytes.data(), bytes.size(), 0);
}

void QuicEndpointCore::tickRelay() {
  if (closed_ || relays_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (registered_ && now - lastRelayAnswer_ > 2 * keepAlive_ + std::chrono::seconds(1)) setOnline(false);
  const auto& home = relays_[relayIndex_];
  if (registered_) {
    sendRelay(home.address, home.length, relay::KeepAlive{relayKey_->publicKey()});
  } else {
    if (++relayMisses_ > 3) {
      relayIndex_ = (relayIndex_ + 1) % relays_.size();
      relayMisses_ = 0;
    }
    const auto& next = relays_[relayIndex_];
    sendRelay(next.address, next.length, relay::Hello{next.token, relayKey_->publicKey()});
  }
  for (auto it = pendingRelayDials_.begin(); it != pendingRelayDials_.end();) {
    if (++it->tries > kRelayDialTries) {
      it->answer.settle(quicFailure(QuicError::Kind::handshake, "the relay did not open a session to the host"));
      it = pendingRelayDials_.erase(it);
      continue;
    }
    sendRelay(it->relay.address, it->relay.length, relay::Connect{it->relay.token, it->target});
    ++it;
  }
  relayTimer_->expires_after(registered_ ? keepAlive_ : std::chrono::seconds(1));
  relayTimer_->async_wait([this](const asio::error_code& error) {
    if (!error) tickRelay();
  });
}

void QuicEndpointCore::dialViaRelay(QuicRelayTarget relay, relay::EndpointKey target, std::string identifier,
                                    std::vector<std::string> alpns,
                                    FirstAnswer<QuicResult<QuicConnection>>::Producer answer) {
  loop_->post([this, relay = std::move(relay), target, identifier = std::move(identifier), alpns = std::move(alpns),
               answer = std::move(answer)]() mutable {
    if (closed_) {
      answer.settle(quicFailure(QuicError::Kind::endpointClosed, "the endpoint is closed"));
      return;
    }
    if (!relayTimer_) {
      relayTimer_ = std::make_unique<asio::steady_timer>(loop_->io());
      relayTimer_->expires_after(std::chrono::seconds(1));
      relayTimer_->async_wait([this](const asio::error_code& error) {
        if (!error) tickRelay();
      });
    }
    sendRelay(relay.address, relay.length, relay::Connect{relay.token, target});
    pendingRelayDials_.push_back({std::move(relay), target, std::move(identifier), std::move(alpns), std::move(answer), 0});
  });
}

void QuicEndpointCore::handleRelay(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from) {
  auto message = relay::decode(ByteView(data, size));
  if (!message) {
    droppedPackets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto relayIt = std::find_if(relays_.begin(), relays_.end(), [&](const auto& r) { return sameAddress(r.address, from); });
  const bool fromHome = !relays_.empty() && sameAddress(relays_[relayIndex_].address, from);
  const auto now = std::chrono::steady_clock::now();
  if (auto* challenge = std::get_if<relay::Challenge>(&*message); challenge && fromHome && relayKey_) {
    auto signature = relayKey_->sign(relay::registrationTranscript(relayKey_->publicKey(), challenge->nonce));
    if (!signature) return;
    const auto& home = relays_[relayIndex_];
    sendRelay(home.address, home.length,
              relay::Registration{home.token, relayKey_->publicKey(), challenge->nonce, *signature});
  } else if (auto* registered = std::get_if<relay::Registered>(&*message); registered && fromHome) {
    lastRelayAnswer_ = now;
    relayMisses_ = 0;
    keepAlive_ = std::chrono::seconds(std::clamp<int>(registered->keepAliveSeconds, 1, 60));
    const bool wasOnline = registered_;
    setOnline(true);
    if (!wasOnline && relayTimer_) {
      relayTimer_->expires_after(keepAlive_);
      relayTimer_->async_wait([this](const asio::error_code& error) {
        if (!error) tickRelay();
      });
    }
  } else if (std::holds_alternative<relay::KeepAliveAck>(*message) && fromHome) {
    lastRelayAnswer_ = now;
  } else if (auto* refused = std::get_if<relay::Refused>(&*message)) {
    if (fromHome && !registered_ && refused->reason == relay::RefusalReason::badToken) {
      // Said only in the relay's log otherwise: the owner must hear why no relay answers.
      std::lock_guard lock(homeMutex_);
      relayRefusal_ = "bad access token";
    }
    if (fromHome && refused->reason == relay::RefusalReason::notRegistered && registered_) {
      // The relay forgot us (it restarted, or we were idle too long): register again now.
      setOnline(false);
      const auto& home = relays_[relayIndex_];
      sendRelay(home.address, home.length, relay::Hello{home.token, relayKey_->publicKey()});
    } else if (refused->reason == relay::RefusalReason::unknownHost || refused->reason == relay::RefusalReason::badToken) {
      for (auto it = pendingRelayDials_.begin(); it != pendingRelayDials_.end();) {
        if (!sameAddress(it->relay.address, from)) {
          ++it;
          continue;
        }
        it->answer.settle(quicFailure(QuicError::Kind::handshake, "the relay refused: " + refused->text));
        it = pendingRelayDials_.erase(it);
      }
    }
  } else if (auto* opened = std::get_if<relay::SessionOpened>(&*message)) {
    auto it = std::find_if(pendingRelayDials_.begin(), pendingRelayDials_.end(), [&](const auto& p) {
      return p.target == opened->host && sameAddress(p.relay.address, from);
    });
    if (it == pendingRelayDials_.end()) {
      reopenedRelaySession(*opened, from);
      return;
    }
    if (relaySessions_.size() >= kMaxRelaySessions) return;
    auto pending = std::move(*it);
    pendingRelayDials_.erase(it);
    auto peer = parseSocketAddress(opened->hostObserved);
    relaySessions_[opened->session] = RelaySession{pending.relay.address, pending.relay.length, pending.relay.url, peer,
                                                   pending.relay.token, pending.target};
    if (peer) startPunching(opened->session, peer->first, peer->second);
    const auto to = relayedAddress(opened->session);
    startClient(to, sizeof(sockaddr_in6), pending.identifier, pending.alpns, std::move(pending.answer));
  } else if (auto* incoming = std::get_if<relay::Incoming>(&*message); incoming && relayIt != relays_.end()) {
    if (relaySessions_.size() < kMaxRelaySessions || relaySessions_.contains(incoming->session)) {
      auto peer = parseSocketAddress(incoming->clientObserved);
      relaySessions_[incoming->session] = RelaySession{relayIt->address, relayIt->length, relayIt->url, peer};
      // The client's NAT lets our packets in once it has sent towards us; ours open our own
      // NAT for its probes of the direct path.
      if (peer) startPunching(incoming->session, peer->first, peer->second);
    }
  } else if (auto* wrapped = std::get_if<relay::Data>(&*message)) {
    auto session = relaySessions_.find(wrapped->session);
    if (session == relaySessions_.end() || !sameAddress(session->second.relay, from)) {
      droppedPackets_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const auto source = relayedAddress(wrapped->session);
    routeQuic(wrapped->payload.data(), wrapped->payload.size(), source, sizeof(sockaddr_in6));
  }
}

void QuicEndpointCore::reopenRelaySession(const sockaddr* relayed, const std::shared_ptr<QuicConnectionCore>& connection) {
  if (closed_) return;
  auto session = relayedSession(relayed);
  auto found = session ? relaySessions_.find(*session) : relaySessions_.end();
  if (found == relaySessions_.end() || !found->second.token) return;
  const auto& known = found->second;
  auto it = std::find_if(relayReopens_.begin(), relayReopens_.end(),
                         [&](const auto& r) { return r.connection.lock() == connection; });
  if (it == relayReopens_.end()) {
    relayReopens_.push_back(RelayReopen{known.relay, known.length, known.url, *known.token, known.host, connection});
    it = std::prev(relayReopens_.end());
  }
  sendRelay(it->relay, it->length, relay::Connect{it->token, it->host});
}

void QuicEndpointCore::forgetRelayReopen(const QuicConnectionCore* connection) {
  std::erase_if(relayReopens_, [&](const auto& r) {
    auto held = r.connection.lock();
    return !held || held.get() == connection;
  });
}

void QuicEndpointCore::reopenedRelaySession(const relay::SessionOpened& opened, const sockaddr_storage& from) {
  auto it = std::find_if(relayReopens_.begin(), relayReopens_.end(),
                         [&](const auto& r) { return r.host == opened.host && sameAddress(r.relay, from); });
  if (it == relayReopens_.end()) return;
  auto reopen = std::move(*it);
  relayReopens_.erase(it);
  auto connection = reopen.connection.lock();
  if (!connection) return;
  if (!relaySessions_.contains(opened.session) && relaySessions_.size() >= kMaxRelaySessions) return;
  auto peer = parseSocketAddress(opened.hostObserved);
  relaySessions_[opened.session] =
      RelaySession{reopen.relay, reopen.length, reopen.url, peer, reopen.token, reopen.host};
  if (peer) startPunching(opened.session, peer->first, peer->second);
  connection->relaySessionReady(relayedAddress(opened.session));
}

void QuicEndpointCore::shutdown(bool tellPeers) {
  if (closed_) return;
  auto connections = connections_;
  if (tellPeers) {
    for (auto& connection : connections) connection->closeForEndpoint();
  }
  for (auto& connection : connections) connection->abandon("the endpoint is closed");
  closed_ = true;
  if (relayTimer_) relayTimer_->cancel();
  if (punchTimer_) punchTimer_->cancel();
  punches_.clear();
  for (auto& waiter : onlineWaiters_) waiter.settle(false);
  onlineWaiters_.clear();
  for (auto& pending : pendingRelayDials_) {
    pending.answer.settle(quicFailure(QuicError::Kind::endpointClosed, "the endpoint is closed"));
  }
  pendingRelayDials_.clear();
  relayReopens_.clear();
  connections_.clear();
  byCid_.clear();
  forgetLastRoute();
  acceptQueue_.clear();
  acceptWaiters_.clear();  // their answers fall back to none
  asio::error_code ignored;
  socket_.close(ignored);
}

std::map<std::string, std::uint64_t> QuicEndpointCore::counters() const {
  return {
      {"num_conns_opened", connsOpened_.load()},
      {"num_conns_direct", connsDirect_.load()},
      {"num_handshake_failures", handshakeFailures_.load()},
      {"num_conns_refused", refusedBusy_.load()},
      {"num_packets_dropped", droppedPackets_.load()},
      {"num_holepunch_attempts", holepunchAttempts_.load()},
      {"num_holepunch_failures", holepunchFailures_.load()},
      {"num_direct_lost", directLost_.load()},
  };
}

}  // namespace tavrel::quic
