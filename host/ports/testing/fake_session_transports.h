#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/ports/session_lan_transport.h"
#include "host/ports/session_p2p_transport.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

// A client's video road that hands each call to the fake transport that made it.
class FakeClientMediaRoute final : public ClientMediaRoutePort {
 public:
  FakeClientMediaRoute(std::function<void(const VideoFrameData&)> send, std::function<std::optional<int>()> depth)
      : send_(std::move(send)), depth_(std::move(depth)) {}
  void sendVideo(const VideoFrameData& frame) override { send_(frame); }
  std::optional<int> wireVideoDepth() override { return depth_(); }

 private:
  std::function<void(const VideoFrameData&)> send_;
  std::function<std::optional<int>()> depth_;
};

// A LAN transport that records what the session asks of it; a test fires its callbacks.
class FakeSessionLANTransport : public SessionLANTransport {
 public:
  ~FakeSessionLANTransport() override;
  explicit FakeSessionLANTransport(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}

  void setCallbacks(Callbacks callbacks) override {
    ++setCallbacksCount;
    callbacks_ = std::move(callbacks);
  }
  void start() override { journal_->note("lan.start"); }
  void stop() override { journal_->note("lan.stop"); }
  void refreshAdvertisement() override { journal_->note("lan.refreshAdvertisement"); }
  void setBonjourEndpointID(std::optional<std::string> id) override {
    journal_->note("lan.setBonjourEndpointID " + id.value_or("none"));
    bonjourEndpointID = std::move(id);
  }
  void setBonjourPairingArmed(bool armed) override { bonjourPairingArmed = armed; }
  void setAdvertisedName(std::string name) override { advertisedName = std::move(name); }
  std::string localMacName() const override { return macName; }
  void send(const TavrelMessage& message, HostClientID client) override {
    journal_->note("lan.send " + client.shortID() + " " + std::string(message.typeName()));
    sent.push_back({client, message});
  }
  void sendThenDrop(const TavrelMessage& message, HostClientID client, std::string reason) override {
    journal_->note("lan.sendThenDrop " + client.shortID() + " " + std::string(message.typeName()) + " " + reason);
  }
  void drop(HostClientID client, std::string reason) override {
    journal_->note("lan.drop " + client.shortID() + " " + reason);
  }
  void stopClient(HostClientID client, std::string reason) override {
    journal_->note("lan.stopClient " + client.shortID() + " " + reason);
  }
  void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) override {
    journal_->note("lan.sendBackdropStill " + client.shortID() + " " + std::to_string(still.generation));
  }
  void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) override {
    journal_->note("lan.sendDeskBackdropStill " + owner.shortID() + " desk=" + std::to_string(desk) + " " +
                   std::to_string(still.generation));
  }
  std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) override {
    return std::make_shared<FakeClientMediaRoute>(
        [this, client](const VideoFrameData& frame) { sendVideo(frame, client); }, [] { return std::optional<int>(); });
  }
  void sendVideo(const VideoFrameData&, HostClientID client) { journal_->note("lan.sendVideo " + client.shortID()); }
  void sendAudioBundle(const AudioBundle& bundle, HostClientID client) override {
    journal_->note("lan.sendAudioBundle " + client.shortID() + " " + std::to_string(bundle.sequence));
  }
  bool isArmed(HostClientID client) const override { return armed.contains(client); }
  void sendLANSessionAccept(HostClientID client, Bytes macEphPublic, Bytes macSig,
                            std::shared_ptr<LANSessionCrypto> crypto) override {
    journal_->note("lan.sendLANSessionAccept " + client.shortID());
    accepts.push_back({client, msg::LanSessionAccept{std::move(macEphPublic), std::move(macSig)}, std::move(crypto)});
    armed.erase(client);
  }
  void armLANSession(HostClientID client) override {
    journal_->note("lan.armLANSession " + client.shortID());
    armed.insert(client);
  }
  void wipeLANSession(HostClientID client) override {
    journal_->note("lan.wipeLANSession " + client.shortID());
    armed.erase(client);
  }
  // Each grant waits for the test to settle it (grants.back().settle(...)).
  FirstAnswer<std::optional<FileLaneTicket>> grantFileLane(HostClientID client) override {
    journal_->note("lan.grantFileLane " + client.shortID());
    grants.emplace_back(std::nullopt);
    return grants.back();
  }

  const Callbacks& callbacks() const { return callbacks_; }

  // Files: a lane is open for the clients in openFileLanes; each send is recorded with the
  // path it took and answers what the test set.
  bool hasOpenFileLane(HostClientID client) const override {
    ++fileLaneLookups;
    return openFileLanes.contains(client);
  }
  Task<bool> sendFileLaneMessage(HostClientID client, TavrelMessage message) override {
    fileSends.push_back({client, std::move(message), true, false});
    co_return laneTakesMessages;
  }
  Task<bool> sendFileChunk(HostClientID client, TavrelMessage message, bool paced) override {
    fileSends.push_back({client, std::move(message), false, paced});
    co_return controlTakesFileMessages;
  }

  struct Sent {
    HostClientID client;
    TavrelMessage message;
  };
  struct FileSend {
    HostClientID client;
    TavrelMessage message;
    bool onLane = false;
    bool paced = false;
  };
  std::set<HostClientID> openFileLanes;
  mutable int fileLaneLookups = 0;
  bool laneTakesMessages = true;
  bool controlTakesFileMessages = true;
  std::vector<FileSend> fileSends;
  struct Accept {
    HostClientID client;
    msg::LanSessionAccept message;
    std::shared_ptr<LANSessionCrypto> crypto;
  };
  std::vector<Sent> sent;
  std::vector<Accept> accepts;
  std::set<HostClientID> armed;
  std::vector<FirstAnswer<std::optional<FileLaneTicket>>> grants;
  std::optional<std::string> bonjourEndpointID;
  bool bonjourPairingArmed = false;
  std::string advertisedName;
  std::string macName = "Studio PC";
  int setCallbacksCount = 0;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
  Callbacks callbacks_;
};

// A peer-to-peer transport that records what the session asks of it; a test fires its
// callbacks and sets what its readers answer.
class FakeSessionP2PTransport : public SessionP2PTransport {
 public:
  ~FakeSessionP2PTransport() override;
  explicit FakeSessionP2PTransport(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}

  void setCallbacks(Callbacks callbacks) override {
    ++setCallbacksCount;
    callbacks_ = std::move(callbacks);
  }
  void start() override { journal_->note("p2p.start"); }
  void stop() override { journal_->note("p2p.stop"); }
  void send(const TavrelMessage& message, HostClientID client) override {
    journal_->note("p2p.send " + client.shortID() + " " + std::string(message.typeName()));
    sent.push_back({client, message});
  }
  void drop(HostClientID client, std::optional<std::string> reason) override {
    journal_->note("p2p.drop " + client.shortID() + " " + reason.value_or("none"));
  }
  void stopClient(HostClientID client, std::string reason) override {
    journal_->note("p2p.stopClient " + client.shortID() + " " + reason);
  }
  void sendBackdropStill(const msg::BackdropStill& still, HostClientID client) override {
    journal_->note("p2p.sendBackdropStill " + client.shortID() + " " + std::to_string(still.generation));
  }
  void sendDeskBackdropStill(const msg::BackdropStill& still, std::uint16_t desk, HostClientID owner) override {
    journal_->note("p2p.sendDeskBackdropStill " + owner.shortID() + " desk=" + std::to_string(desk) + " " +
                   std::to_string(still.generation));
  }
  std::shared_ptr<ClientMediaRoutePort> clientMediaRoute(HostClientID client) override {
    return std::make_shared<FakeClientMediaRoute>(
        [this, client](const VideoFrameData& frame) { sendVideo(frame, client); },
        [this, client] { return videoUniDepth(client); });
  }
  void sendVideo(const VideoFrameData&, HostClientID client) { journal_->note("p2p.sendVideo " + client.shortID()); }
  std::optional<int> videoUniDepth(HostClientID client) {
    auto it = videoDepths.find(client);
    return it == videoDepths.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::map<HostClientID, int> videoDepths;
  void sendAudioBundle(const AudioBundle& bundle, HostClientID client) override {
    journal_->note("p2p.sendAudioBundle " + client.shortID() + " " + std::to_string(bundle.sequence));
  }
  std::optional<std::string> localEndpointID() override {
    ++endpointReads;
    return endpointID;
  }
  void publishMediaRoute(HostClientID client) override { journal_->note("p2p.publishMediaRoute " + client.shortID()); }
  std::optional<std::string> remoteEndpointID(HostClientID client) override {
    auto it = remoteEndpoints.find(client);
    return it == remoteEndpoints.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Task<std::optional<FileSendStream>> openFileStream(HostClientID client, Uuid transferID) override {
    journal_->note("p2p.openFileStream " + client.shortID() + " " + transferID.uuidString());
    co_return fileStream;
  }
  std::optional<FileSendStream> fileStream;
  std::optional<HolepunchTally> holepunchTally() override {
    ++tallyReads;
    return tally;
  }

  const Callbacks& callbacks() const { return callbacks_; }

  struct Sent {
    HostClientID client;
    TavrelMessage message;
  };
  std::vector<Sent> sent;
  std::optional<std::string> endpointID;
  std::map<HostClientID, std::string> remoteEndpoints;
  std::optional<HolepunchTally> tally;
  int endpointReads = 0;
  int tallyReads = 0;
  int setCallbacksCount = 0;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
  Callbacks callbacks_;
};

}  // namespace tavrel::testing
