#include "platform/p2p/sim/sim_net.h"

#include <algorithm>

#include "platform/p2p/sim/sim_core.h"

namespace tavrel {

namespace {

std::string socketKey(bool v6, std::uint16_t port) { return (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port); }

std::uint16_t portOf(const std::string& canonical) {
  return static_cast<std::uint16_t>(std::stoul(canonical.substr(canonical.rfind(':') + 1)));
}

std::string hostOf(const std::string& canonical) {
  std::string host = canonical.substr(0, canonical.rfind(':'));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return host;
}

P2PError failure(P2PErrorKind kind, std::string detail = {}) { return P2PError::of(kind, std::move(detail)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Core

double SimCore::chance(Locked) {
  // splitmix64: the same sequence on every platform for a given seed.
  std::uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void SimCore::after(Locked, double seconds, std::move_only_function<void()> fn) {
  executor.postAfter(seconds, [weak = weak_from_this(), fn = std::move(fn)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mutex);
    fn();
  });
}

std::shared_ptr<SimEndpoint> SimCore::findEndpoint(Locked locked, const std::string& id) {
  std::erase_if(endpoints, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : endpoints) {
    auto endpoint = weak.lock();
    if (endpoint && endpoint->id() == id && !endpoint->closedLocked(locked)) return endpoint;
  }
  return nullptr;
}

SimPathSettings SimCore::pathSettings(Locked, const std::optional<std::string>& relayURL) const {
  if (!relayURL) return direct;
  const auto relay = relays.find(*relayURL);
  if (relay == relays.end()) {
    SimPathSettings gone;
    gone.up = false;
    return gone;
  }
  return relay->second.path;
}

void SimCore::relayChanged(Locked locked, const std::string& url) {
  std::erase_if(endpoints, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : std::vector(endpoints)) {
    if (auto endpoint = weak.lock()) endpoint->relayChanged(locked, url);
  }
  directChanged(locked);
}

void SimCore::directChanged(Locked locked) {
  std::erase_if(links, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : std::vector(links)) {
    if (auto link = weak.lock()) link->reselect(locked);
  }
}

// ---------------------------------------------------------------------------------------
// Binding

namespace {

class SimBuilder final : public P2PEndpointBuilder {
 public:
  P2PResult<void> bindAddress(std::string_view address) override {
    auto canonical = P2PSocketAddress::canonical(address);
    if (!canonical) return std::unexpected(canonical.error());
    auto& slot = P2PSocketAddress::isIPv6(*canonical) ? v6 : v4;
    if (slot) return std::unexpected(failure(P2PErrorKind::invalidArgument, "a socket of that family was asked for already"));
    slot = std::move(*canonical);
    return {};
  }
  std::optional<std::string> v4;
  std::optional<std::string> v6;
};

class SimNetwork final : public P2PNetwork {
 public:
  SimNetwork(std::shared_ptr<SimCore> core, std::shared_ptr<SimMachine> machine)
      : core_(std::move(core)), machine_(std::move(machine)) {}

  Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bind(P2PBindOptions options) override {
    return bindTask(bindNow(std::move(options)));
  }

 private:
  static Task<P2PResult<std::shared_ptr<P2PEndpoint>>> bindTask(P2PResult<std::shared_ptr<P2PEndpoint>> result) {
    co_return result;
  }

  P2PResult<std::shared_ptr<P2PEndpoint>> bindNow(P2PBindOptions options) {
    auto id = P2PEndpointID::fromSecret(options.secretKey);
    if (!id) return std::unexpected(id.error());
    if (options.alpns.empty() || std::ranges::any_of(options.alpns, [](const auto& alpn) { return alpn.empty(); }))
      return std::unexpected(failure(P2PErrorKind::invalidArgument, "no protocol name to offer"));
    if (!options.preset) options.preset = basePreset();
    SimBuilder builder;
    options.preset->apply(builder);

    std::lock_guard lock(core_->mutex);
    Locked locked;
    SimMachine& machine = *machine_;
    std::vector<std::string> sockets;
    std::optional<std::uint16_t> ports[2];
    for (const bool v6 : {false, true}) {
      const auto& asked = v6 ? builder.v6 : builder.v4;
      std::uint16_t port = asked ? portOf(*asked) : 0;
      if (asked) {
        const std::string host = hostOf(*asked);
        const bool wildcard = host == "0.0.0.0" || host == "::";
        const bool loopback = host == "127.0.0.1" || host == "::1";
        if (!wildcard && !loopback && std::ranges::find(machine.ips, host) == machine.ips.end())
          return std::unexpected(failure(P2PErrorKind::bindFailed, "cannot assign requested address " + *asked));
      }
      if (port != 0 && machine.usedSockets.contains(socketKey(v6, port)))
        return std::unexpected(failure(P2PErrorKind::bindFailed, "address in use: " + *asked));
      if (port == 0) {
        for (int tries = 0; tries < 16384; ++tries) {
          const std::uint16_t candidate = machine.nextPort;
          machine.nextPort = machine.nextPort == 65535 ? 49152 : static_cast<std::uint16_t>(machine.nextPort + 1);
          if (!machine.usedSockets.contains(socketKey(v6, candidate))) {
            port = candidate;
            break;
          }
        }
        if (port == 0) return std::unexpected(failure(P2PErrorKind::bindFailed, "no free port"));
      }
      ports[v6 ? 1 : 0] = port;
      const std::string host = asked ? hostOf(*asked) : (v6 ? "::" : "0.0.0.0");
      sockets.push_back(v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port));
    }
    // Reserved only once both families have a port: a failed bind holds nothing.
    machine.usedSockets.insert(socketKey(false, *ports[0]));
    machine.usedSockets.insert(socketKey(true, *ports[1]));

    auto endpoint = std::make_shared<SimEndpoint>(core_, machine_, std::move(*id), std::move(options), ports[0],
                                                  ports[1], std::move(sockets));
    core_->endpoints.push_back(endpoint);
    endpoint->seekRelay(locked);
    return endpoint;
  }

  std::shared_ptr<SimCore> core_;
  std::shared_ptr<SimMachine> machine_;
};

// ---------------------------------------------------------------------------------------
// Admission

using DialReply = SimReply<P2PResult<std::shared_ptr<P2PConnection>>>;

}  // namespace

class SimIncoming final : public P2PIncoming, public std::enable_shared_from_this<SimIncoming> {
 public:
  enum class State : std::uint8_t { waiting, accepted, established, ended };

  SimIncoming(std::shared_ptr<SimLink> link, DialReply reply, std::string remoteAddress)
      : link_(std::move(link)), reply_(std::move(reply)), remoteAddress_(std::move(remoteAddress)) {}

  std::string remoteAddress() const override { return remoteAddress_; }

  Task<P2PResult<std::shared_ptr<P2PAccepting>>> accept() override;
  void refuse() override {
    std::lock_guard lock(link_->core->mutex);
    refuseLocked(Locked{}, "refused");
  }

  void refuseLocked(Locked locked, const std::string& why) {
    if (state_ != State::waiting && state_ != State::accepted) return;
    state_ = State::ended;
    link_->core->after(locked, link_->oneWay(locked), [reply = reply_, why]() {
      reply.settle(std::unexpected(failure(P2PErrorKind::connectFailed, why)));
    });
  }

  // The dial was not answered in time.
  void expire(Locked) {
    if (state_ == State::established || state_ == State::ended) return;
    state_ = State::ended;
    reply_.settle(std::unexpected(failure(P2PErrorKind::connectFailed, "timed out")));
  }

  P2PResult<Bytes> alpn() {
    std::lock_guard lock(link_->core->mutex);
    if (state_ != State::accepted && state_ != State::established)
      return std::unexpected(failure(P2PErrorKind::connectFailed, "attempt ended"));
    return link_->sides[1].alpn;
  }

  P2PResult<std::shared_ptr<P2PConnection>> establish() {
    std::lock_guard lock(link_->core->mutex);
    Locked locked;
    if (state_ == State::established) return makeSimConnection(link_, 1);
    if (state_ != State::accepted) return std::unexpected(failure(P2PErrorKind::connectFailed, "attempt ended"));
    auto host = link_->sides[1].endpoint.lock();
    auto dialer = link_->sides[0].endpoint.lock();
    if (!host || host->closedLocked(locked)) return std::unexpected(failure(P2PErrorKind::endpointClosed));
    if (!dialer || dialer->closedLocked(locked)) {
      state_ = State::ended;
      return std::unexpected(failure(P2PErrorKind::connectFailed, "the peer went away"));
    }
    state_ = State::established;
    link_->establish(locked);
    host->adopt(locked, link_);
    dialer->adopt(locked, link_);
    host->countOpened(locked);
    dialer->countOpened(locked);
    link_->core->after(locked, link_->oneWay(locked), [link = link_, reply = reply_]() {
      if (link->isClosed(0)) {
        reply.settle(std::unexpected(failure(P2PErrorKind::connectFailed, "closed during the handshake")));
      } else {
        reply.settle(makeSimConnection(link, 0));
      }
    });
    return makeSimConnection(link_, 1);
  }

 private:
  friend class SimAccepting;
  std::shared_ptr<SimLink> link_;
  DialReply reply_;
  std::string remoteAddress_;
  State state_ = State::waiting;
};

class SimAccepting final : public P2PAccepting {
 public:
  explicit SimAccepting(std::shared_ptr<SimIncoming> incoming) : incoming_(std::move(incoming)) {}
  Task<P2PResult<Bytes>> alpn() override { return answer(incoming_->alpn()); }
  Task<P2PResult<std::shared_ptr<P2PConnection>>> connection() override { return answer(incoming_->establish()); }

 private:
  template <class T>
  static Task<T> answer(T value) {
    co_return value;
  }
  std::shared_ptr<SimIncoming> incoming_;
};

Task<P2PResult<std::shared_ptr<P2PAccepting>>> SimIncoming::accept() {
  P2PResult<std::shared_ptr<P2PAccepting>> result = std::unexpected(failure(P2PErrorKind::connectFailed, "attempt ended"));
  {
    std::lock_guard lock(link_->core->mutex);
    if (state_ == State::waiting) {
      state_ = State::accepted;
      result = std::make_shared<SimAccepting>(shared_from_this());
    }
  }
  return [](P2PResult<std::shared_ptr<P2PAccepting>> value) -> Task<P2PResult<std::shared_ptr<P2PAccepting>>> {
    co_return value;
  }(std::move(result));
}

// ---------------------------------------------------------------------------------------
// Endpoint

SimEndpoint::SimEndpoint(std::shared_ptr<SimCore> core, std::shared_ptr<SimMachine> machine, std::string id,
                         P2PBindOptions options, std::optional<std::uint16_t> port4,
                         std::optional<std::uint16_t> port6, std::vector<std::string> sockets)
    : core_(std::move(core)),
      machine_(std::move(machine)),
      id_(std::move(id)),
      options_(std::move(options)),
      port4_(port4),
      port6_(port6),
      sockets_(std::move(sockets)) {
  options_.secretKey.clear();  // only the identifier is needed from here on
}

std::vector<std::string> SimEndpoint::directAddresses(Locked) const {
  std::vector<std::string> out;
  for (const auto& ip : machine_->ips) {
    const bool v6 = ip.find(':') != std::string::npos;
    const auto& port = v6 ? port6_ : port4_;
    if (port) out.push_back(v6 ? "[" + ip + "]:" + std::to_string(*port) : ip + ":" + std::to_string(*port));
  }
  return out;
}

P2PEndpointAddress SimEndpoint::addressLocked(Locked locked) const {
  return P2PEndpointAddress{id_, homeRelay_, directAddresses(locked)};
}

P2PEndpointAddress SimEndpoint::address() const {
  std::lock_guard lock(core_->mutex);
  return addressLocked(Locked{});
}

bool SimEndpoint::isClosed() const {
  std::lock_guard lock(core_->mutex);
  return closed_;
}

P2PCounters SimEndpoint::counters() const {
  std::lock_guard lock(core_->mutex);
  return P2PCounters{
      {"num_conns_opened", P2PCounter{opened_, "Connections opened, dialled or accepted"}},
      {"num_conns_direct", P2PCounter{direct_, "Connections that used a direct path"}},
      {"num_direct_lost", P2PCounter{directLost_, "Direct paths that died, their connections back through the relay"}},
  };
}

void SimEndpoint::seekRelay(Locked locked) {
  if (closed_ || online_ || !options_.relayMode.custom) return;
  for (const auto& relay : options_.relayMode.custom->relays()) {
    const auto known = core_->relays.find(relay.url);
    if (known == core_->relays.end() || !known->second.path.up) continue;
    if (known->second.token && relay.authToken != known->second.token) {
      relayRefusal_ = "bad access token";
      continue;
    }
    const std::uint64_t attempt = ++relayAttempt_;
    core_->after(locked, known->second.path.rttSeconds, [weak = weak_from_this(), attempt, url = relay.url]() {
      auto self = weak.lock();
      if (!self || attempt != self->relayAttempt_ || self->closed_) return;
      Locked inner;
      if (!self->core_->pathSettings(inner, url).up) {
        self->seekRelay(inner);
        return;
      }
      self->homeRelay_ = url;
      self->online_ = true;
      self->relayRefusal_.reset();
      settleAll(self->onlineWaiters_, P2PResult<void>());
    });
    return;
  }
}

void SimEndpoint::relayChanged(Locked locked, const std::string& url) {
  if (closed_) return;
  const bool up = core_->pathSettings(locked, url).up;
  if (!up && online_ && homeRelay_ == url) {
    online_ = false;
    ++relayAttempt_;
  }
  if (!online_) seekRelay(locked);
}

std::optional<std::string> SimEndpoint::relayRefusal() const {
  std::lock_guard lock(core_->mutex);
  return relayRefusal_;
}

Task<P2PResult<void>> SimEndpoint::online() {
  return simWait<P2PResult<void>>(std::unexpected(failure(P2PErrorKind::cancelled)),
                                  [self = shared_from_this()](SimReply<P2PResult<void>> reply) {
                                    std::lock_guard lock(self->core_->mutex);
                                    if (self->closed_) {
                                      reply.settle(std::unexpected(failure(P2PErrorKind::endpointClosed)));
                                    } else if (self->online_) {
                                      reply.settle(P2PResult<void>());
                                    } else {
                                      self->onlineWaiters_.push_back(std::move(reply));
                                    }
                                  });
}

void SimEndpoint::offer(Locked, std::shared_ptr<SimIncoming> incoming) {
  if (auto* waiter = firstWaiting(acceptWaiters_)) {
    waiter->settle(std::move(incoming));
    acceptWaiters_.pop_front();
    return;
  }
  incoming_.push_back(std::move(incoming));
}

Task<std::shared_ptr<P2PIncoming>> SimEndpoint::acceptNext() {
  return simWait<std::shared_ptr<P2PIncoming>>(nullptr, [self = shared_from_this()](SimReply<std::shared_ptr<P2PIncoming>> reply) {
    std::lock_guard lock(self->core_->mutex);
    if (self->closed_) {
      reply.settle(nullptr);
    } else if (!self->incoming_.empty()) {
      reply.settle(self->incoming_.front());
      self->incoming_.pop_front();
    } else {
      self->acceptWaiters_.push_back(std::move(reply));
    }
  });
}

Task<P2PResult<std::shared_ptr<P2PConnection>>> SimEndpoint::connect(P2PEndpointAddress address,
                                                                    std::vector<std::string> alpns) {
  using Result = P2PResult<std::shared_ptr<P2PConnection>>;
  return simWait<Result>(std::unexpected(failure(P2PErrorKind::cancelled)), [self = shared_from_this(),
                                                                              address = std::move(address),
                                                                              alpns = std::move(alpns)](DialReply reply) {
    std::lock_guard lock(self->core_->mutex);
    Locked locked;
    auto& core = *self->core_;
    if (self->closed_) {
      reply.settle(std::unexpected(failure(P2PErrorKind::endpointClosed)));
      return;
    }
    if (!P2PEndpointID::isValid(address.id)) {
      reply.settle(std::unexpected(failure(P2PErrorKind::invalidArgument, "not an endpoint identifier")));
      return;
    }
    const std::vector<std::string>& offered = alpns.empty() ? self->options_.alpns : alpns;
    auto target = core.findEndpoint(locked, address.id);

    bool viaRelay = false;
    std::optional<std::string> matched;
    if (target) {
      viaRelay = address.relayURL && target->homeRelay_ == address.relayURL && target->online_ &&
                 core.pathSettings(locked, address.relayURL).up;
      const auto theirs = target->directAddresses(locked);
      for (const auto& text : address.directAddresses) {
        const auto canonical = P2PSocketAddress::canonical(text);
        if (canonical && std::ranges::find(theirs, *canonical) != theirs.end()) {
          matched = *canonical;
          break;
        }
      }
    }
    const bool viaDirect = matched && core.direct.up;
    if (!viaRelay && !viaDirect) {
      core.after(locked, core.link.handshakeTimeout, [reply = std::move(reply), id = address.id]() {
        reply.settle(std::unexpected(failure(P2PErrorKind::connectFailed, "no answer from " + id.substr(0, 10))));
      });
      return;
    }

    auto link = std::make_shared<SimLink>();
    link->core = self->core_;
    link->settings = core.link;
    std::string chosen = offered.front();
    for (const auto& alpn : offered) {
      if (std::ranges::find(target->options_.alpns, alpn) != target->options_.alpns.end()) {
        chosen = alpn;
        break;
      }
    }
    const std::shared_ptr<SimEndpoint> ends[2] = {self, target};
    for (int side = 0; side < 2; ++side) {
      SimSide& s = link->sides[side];
      s.endpoint = ends[side];
      s.remoteID = ends[1 - side]->id_;
      s.alpn = Bytes(chosen.begin(), chosen.end());
      s.peerTakesDatagrams = ends[1 - side]->takesDatagrams();
      s.datagramBufferSize = ends[side]->datagramBufferSize();
      s.streamLimit = {link->settings.maxStreams, link->settings.maxStreams};
      s.connMaxData = link->settings.connectionWindow;
      s.connAdvertised = link->settings.connectionWindow;
    }
    if (viaRelay) {
      SimPath& relay = link->paths[SimLink::relayPath];
      relay.exists = relay.available = relay.isRelay = true;
      relay.relayURL = address.relayURL;
      for (auto& side : relay.sides) {
        side.id = "relay:" + *address.relayURL;
        side.remoteAddress = *address.relayURL;
      }
    }
    // A relayed connection learns the direct addresses through the relay and punches a hole.
    const auto hostAddresses = target->directAddresses(locked);
    const auto dialerAddresses = self->directAddresses(locked);
    if ((matched || viaRelay) && !hostAddresses.empty() && !dialerAddresses.empty()) {
      SimPath& direct = link->paths[SimLink::directPath];
      direct.exists = true;
      direct.available = !viaRelay;
      const std::string toHost = matched.value_or(hostAddresses.front());
      const bool v6 = P2PSocketAddress::isIPv6(toHost);
      std::string toDialer = dialerAddresses.front();
      for (const auto& text : dialerAddresses) {
        if (P2PSocketAddress::isIPv6(text) == v6) {
          toDialer = text;
          break;
        }
      }
      direct.sides[0].remoteAddress = toHost;
      direct.sides[1].remoteAddress = toDialer;
      direct.sides[0].id = "direct:" + toHost;
      direct.sides[1].id = "direct:" + toDialer;
    }
    link->selected = viaRelay ? SimLink::relayPath : SimLink::directPath;
    for (int path = 0; path < 2; ++path) {
      if (!link->paths[path].exists) continue;
      for (auto& side : link->paths[path].sides) {
        side.stats.cwnd = link->settings.initialCwnd;
        side.stats.currentMtu = static_cast<std::uint32_t>(link->settingsOf(locked, path).mtu);
        side.stats.rttMs = static_cast<std::uint64_t>(link->settingsOf(locked, path).rttSeconds * 1000 + 0.5);
      }
    }
    core.links.push_back(link);

    const std::string seenFrom = viaRelay ? *address.relayURL : link->paths[SimLink::directPath].sides[1].remoteAddress;
    auto incoming = std::make_shared<SimIncoming>(link, std::move(reply), seenFrom);
    core.after(locked, link->oneWay(locked), [incoming, weakTarget = std::weak_ptr<SimEndpoint>(target)]() {
      auto host = weakTarget.lock();
      if (!host || host->closed_) {
        incoming->expire(Locked{});
        return;
      }
      host->offer(Locked{}, incoming);
    });
    core.after(locked, core.link.handshakeTimeout, [incoming]() { incoming->expire(Locked{}); });
  });
}

Task<void> SimEndpoint::close() {
  {
    std::lock_guard lock(core_->mutex);
    closeLocked(Locked{});
  }
  return []() -> Task<void> { co_return; }();
}

void SimEndpoint::closeLocked(Locked locked) {
  if (closed_) return;
  closed_ = true;
  online_ = false;
  ++relayAttempt_;
  if (port4_) machine_->usedSockets.erase(socketKey(false, *port4_));
  if (port6_) machine_->usedSockets.erase(socketKey(true, *port6_));
  settleAll(acceptWaiters_, std::shared_ptr<P2PIncoming>());
  settleAll(onlineWaiters_, P2PResult<void>(std::unexpected(failure(P2PErrorKind::endpointClosed))));
  for (auto& incoming : std::exchange(incoming_, {})) incoming->refuseLocked(locked, "endpoint closed");
  const auto self = shared_from_this();
  for (auto& link : std::exchange(links_, {})) {
    for (int side = 0; side < 2; ++side) {
      if (link->sides[side].endpoint.lock() == self && !link->isClosed(side)) {
        link->closeBoth(locked, side, P2PCloseReason{P2PCloseReason::Kind::endpointClosed, 0, {}},
                        P2PCloseReason{P2PCloseReason::Kind::remote, 0, {}});
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// SimNet

SimNet::SimNet(Executor& executor, std::uint64_t seed) : core_(std::make_shared<Core>(executor, seed)) {}

SimNet::~SimNet() {
  // Ends every wait still pending, so that no task stays parked on a reply of the net.
  std::lock_guard lock(core_->mutex);
  Locked locked;
  for (const auto& weak : std::vector(core_->endpoints)) {
    if (auto endpoint = weak.lock()) endpoint->closeLocked(locked);
  }
  for (const auto& weak : std::vector(core_->links)) {
    if (auto link = weak.lock()) {
      for (int side = 0; side < 2; ++side) link->closeSide(locked, side, P2PCloseReason{P2PCloseReason::Kind::lost, 0, {}});
      link->heldControls.clear();
    }
  }
}

std::shared_ptr<P2PNetwork> SimNet::machine(const std::string& name) { return machine(name, {}); }

std::shared_ptr<P2PNetwork> SimNet::machine(const std::string& name, std::vector<std::string> ipAddresses) {
  std::lock_guard lock(core_->mutex);
  auto& machine = core_->machines[name];
  if (!machine) {
    machine = std::make_shared<SimMachine>();
    machine->name = name;
    machine->number = static_cast<int>(core_->machines.size());
    if (ipAddresses.empty()) {
      ipAddresses = {"10.77.0." + std::to_string(machine->number), "fd77::" + std::to_string(machine->number)};
    }
    for (auto& ip : ipAddresses) {
      if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
    }
    machine->ips = std::move(ipAddresses);
  }
  return std::make_shared<SimNetwork>(core_, machine);
}

void SimNet::addRelay(const std::string& url, SimPathSettings path) {
  std::lock_guard lock(core_->mutex);
  core_->relays[url].path = path;
  core_->relayChanged(Locked{}, url);
}

void SimNet::setRelayPath(const std::string& url, SimPathSettings path) { addRelay(url, path); }

void SimNet::requireRelayToken(const std::string& url, std::optional<std::string> token) {
  std::lock_guard lock(core_->mutex);
  core_->relays[url].token = std::move(token);
  core_->relayChanged(Locked{}, url);
}

void SimNet::setRelayUp(const std::string& url, bool up) {
  std::lock_guard lock(core_->mutex);
  core_->relays[url].path.up = up;
  core_->relayChanged(Locked{}, url);
}

void SimNet::setDirectPath(SimPathSettings path) {
  std::lock_guard lock(core_->mutex);
  core_->direct = path;
  core_->directChanged(Locked{});
}

void SimNet::setLinkSettings(SimLinkSettings settings) {
  std::lock_guard lock(core_->mutex);
  core_->link = settings;
}

void SimNet::holdSocket(const std::string& machineName, const std::string& socket) {
  machine(machineName);
  const auto canonical = P2PSocketAddress::canonical(socket);
  if (!canonical) return;
  std::lock_guard lock(core_->mutex);
  core_->machines[machineName]->usedSockets.insert(socketKey(P2PSocketAddress::isIPv6(*canonical), portOf(*canonical)));
}

void SimNet::releaseSocket(const std::string& machineName, const std::string& socket) {
  const auto canonical = P2PSocketAddress::canonical(socket);
  if (!canonical) return;
  std::lock_guard lock(core_->mutex);
  const auto machine = core_->machines.find(machineName);
  if (machine != core_->machines.end())
    machine->second->usedSockets.erase(socketKey(P2PSocketAddress::isIPv6(*canonical), portOf(*canonical)));
}

}  // namespace tavrel
