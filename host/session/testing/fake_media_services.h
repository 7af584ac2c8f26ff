#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/session/neighbours/media_services.h"
#include "host/session/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostAudioService : public neighbour::HostAudioService {
 public:
  explicit FakeHostAudioService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void setMuteHeld(bool held) override { journal_->note(std::string("audio.setMuteHeld ") + (held ? "1" : "0")); }
  void shutdown() override { journal_->note("audio.shutdown"); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostMicService : public neighbour::HostMicService {
 public:
  std::optional<HostClientID> owner() const override { return currentOwner; }
  std::optional<HostClientID> currentOwner;
};

class FakeHostMicSink : public neighbour::HostMicSink {
 public:
  explicit FakeHostMicSink(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void play(HostClientID client, const AudioBundle& bundle) override {
    journal_->note("micSink.play " + client.shortID() + " " + std::to_string(bundle.sequence));
  }
  void setFormat(const AudioStreamFormat&) override { journal_->note("micSink.setFormat"); }
  void receive(const AudioBundle& bundle) override { journal_->note("micSink.receive " + std::to_string(bundle.sequence)); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostMicDefaultInput : public neighbour::HostMicDefaultInput {
 public:
  explicit FakeHostMicDefaultInput(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void restoreAtLaunch() override { journal_->note("micDefaultInput.restoreAtLaunch"); }
  void restore() override { journal_->note("micDefaultInput.restore"); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCameraService : public neighbour::HostCameraService {
 public:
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

  std::optional<HostClientID> currentOwner;
  std::map<HostClientID, std::string> names;
  std::optional<bool> allowed;
  std::optional<int> deviceID;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCameraSink : public neighbour::HostCameraSink {
 public:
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
  void noteReorderGap() override { journal_->note("cameraSink.noteReorderGap"); }

  std::atomic<bool> awaitingKeyframe{false};

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
