#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/media_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostAudioService : public HostAudioService {
 public:
  ~FakeHostAudioService() override;
  explicit FakeHostAudioService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void setMuteHeld(bool held) override { journal_->note(std::string("audio.setMuteHeld ") + (held ? "1" : "0")); }
  void shutdown() override { journal_->note("audio.shutdown"); }
  void setListening(bool on, HostClientID client, bool reduced) override {
    journal_->note(std::string("audio.setListening ") + (on ? "1 " : "0 ") + client.shortID() +
                   (reduced ? " reduced" : ""));
  }
  bool canCapture() const override { return capturable; }
  bool capturable = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

// Keeps one owner as the real service does: a second client takes over (the incumbent hears
// it through onFailure), off is honoured only from the owner, a leaving owner releases it.
class FakeHostMicService : public HostMicService {
 public:
  ~FakeHostMicService() override;
  explicit FakeHostMicService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<HostClientID> owner() const override { return currentOwner; }
  void setActive(bool on, HostClientID client, const std::string& deviceName) override {
    journal_->note(std::string("mic.setActive ") + (on ? "1 " : "0 ") + client.shortID() + " " + deviceName);
    if (!on) {
      if (currentOwner != client) return;
      currentOwner.reset();
      if (onActiveChanged) onActiveChanged(std::nullopt);
      return;
    }
    if (refusal) {
      if (onFailure) onFailure(client, *refusal);
      return;
    }
    if (currentOwner && currentOwner != client) {
      TavrelLogSink::emit("TavrelMac:mic taken from an incumbent by %@", deviceName);
      if (onFailure) onFailure(*currentOwner, deviceName + " is using this computer’s microphone now.");
    }
    currentOwner = client;
    if (onActiveChanged) onActiveChanged(client);
  }
  void clientLeft(HostClientID client) override {
    journal_->note("mic.clientLeft " + client.shortID());
    if (currentOwner != client) return;
    currentOwner.reset();
    if (onActiveChanged) onActiveChanged(std::nullopt);
  }
  bool isAllowed() const override { return allowed; }
  void setAllowed(bool on) override {
    journal_->note(std::string("mic.setAllowed ") + (on ? "1" : "0"));
    allowed = on;
    if (on || !currentOwner) return;
    currentOwner.reset();
    if (onActiveChanged) onActiveChanged(std::nullopt);
  }
  bool devicePresent() const override { return present; }
  bool allowed = false;
  bool present = false;
  std::optional<HostClientID> currentOwner;
  std::optional<std::string> refusal;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostMicSink : public HostMicSink {
 public:
  ~FakeHostMicSink() override;
  explicit FakeHostMicSink(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void play(HostClientID client, const AudioBundle& bundle) override {
    journal_->note("micSink.play " + client.shortID() + " " + std::to_string(bundle.sequence));
  }
  void setFormat(const AudioStreamFormat&) override { journal_->note("micSink.setFormat"); }
  void receive(const AudioBundle& bundle) override { journal_->note("micSink.receive " + std::to_string(bundle.sequence)); }
  void arm() override { journal_->note("micSink.arm"); }
  void stop() override { journal_->note("micSink.stop"); }
  void resetStream() override { journal_->note("micSink.resetStream"); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostMicDefaultInput : public HostMicDefaultInput {
 public:
  ~FakeHostMicDefaultInput() override;
  explicit FakeHostMicDefaultInput(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void restoreAtLaunch() override { journal_->note("micDefaultInput.restoreAtLaunch"); }
  void restore() override { journal_->note("micDefaultInput.restore"); }

  // The Mac's inputs: the default one's identifier, and the virtual microphone's.
  std::string defaultInput = "built-in";
  std::string virtualMic = "tavrel-mic";

 protected:
  std::optional<std::string> currentDefaultInput() const override { return defaultInput; }
  std::optional<std::string> virtualMicrophone() const override { return virtualMic; }
  bool setDefaultInput(const std::string& deviceUID) override {
    journal_->note("micDefaultInput.set " + deviceUID);
    defaultInput = deviceUID;
    return true;
  }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCameraService : public HostCameraService {
 public:
  ~FakeHostCameraService() override;
  explicit FakeHostCameraService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::optional<HostClientID> owner() const override { return currentOwner; }
  std::map<HostClientID, std::string> ownerName() const override { return names; }
  std::optional<bool> isAllowed() const override { return allowed; }
  std::optional<int> virtualCameraDeviceID() const override { return deviceID; }
  void release() override {
    journal_->note("camera.release");
    if (!currentOwner) return;
    currentOwner.reset();
    TavrelLogSink::emit("TavrelMac:camera released");
  }
  void setActive(bool on, HostClientID client, const std::string& deviceName) override {
    journal_->note(std::string("camera.setActive ") + (on ? "1 " : "0 ") + client.shortID() + " " + deviceName);
    if (!on) {
      if (currentOwner != client) return;
      currentOwner.reset();
      if (onActiveChanged) onActiveChanged(std::nullopt);
      return;
    }
    if (currentOwner && currentOwner != client && onFailure) {
      onFailure(*currentOwner, deviceName + " is using this computer’s camera now.");
    }
    currentOwner = client;
    names[client] = deviceName;
    if (onActiveChanged) onActiveChanged(client);
  }
  void clientLeft(HostClientID client) override {
    journal_->note("camera.clientLeft " + client.shortID());
    if (currentOwner != client) return;
    currentOwner.reset();
    if (onActiveChanged) onActiveChanged(std::nullopt);
  }
  std::optional<std::string> currentOwnerName() const override {
    if (!currentOwner) return std::nullopt;
    auto it = names.find(*currentOwner);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void setAllowed(bool on) override {
    journal_->note(std::string("camera.setAllowed ") + (on ? "1" : "0"));
    if (allowed == on) return;
    allowed = on;
    if (!on) release();
    if (onAllowedChanged) onAllowedChanged(on);
  }
  bool accessAuthorized() const override { return authorized; }

  std::optional<HostClientID> currentOwner;
  std::map<HostClientID, std::string> names;
  std::optional<bool> allowed;
  std::optional<int> deviceID;
  bool authorized = true;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCameraSink : public HostCameraSink {
 public:
  ~FakeHostCameraSink() override;
  explicit FakeHostCameraSink(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void arm() override {
    journal_->note("cameraSink.arm");
    TavrelLogSink::emit("TavrelMac:camerasink armed — waiting for the first frame");
  }
  void stop() override {
    journal_->note("cameraSink.stop");
    TavrelLogSink::emit("TavrelMac:camerasink stopped");
  }
  void feed(const VideoFrameData& frame) override {
    journal_->note(std::string("cameraSink.feed key=") + (frame.isKeyFrame ? "1" : "0"));
  }
  bool isAwaitingKeyframe() const override { return awaitingKeyframe.load(); }
  void setStatusMessage(const std::string& message) override {
    journal_->note("cameraSink.status " + message);
    statusMessage = message;
  }
  void feedLocal(const std::shared_ptr<const PixelBuffer>&) override { journal_->note("cameraSink.feedLocal"); }
  void noteReorderGap() override { journal_->note("cameraSink.noteReorderGap"); }

  std::atomic<bool> awaitingKeyframe{false};
  std::string statusMessage;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
