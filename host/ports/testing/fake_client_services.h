#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/tavrel_log_sink.h"
#include "host/ports/client_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostFrontmostAppMonitor : public HostFrontmostAppMonitor {
 public:
  ~FakeHostFrontmostAppMonitor() override;
  explicit FakeHostFrontmostAppMonitor(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  std::string frontmostBundleID() const override { return front; }
  void start() override {
    journal_->note("frontmostApps.start");
    TavrelLogSink::emit("TavrelMac:apps monitor start n=%d front=%@", static_cast<int>(running.size()), front);
  }
  void stop() override { journal_->note("frontmostApps.stop"); }
  void activate(const std::string& bundleID, bool launch) override {
    journal_->note("frontmostApps.activate " + bundleID + (launch ? " launch" : ""));
  }
  // Answered at once, from `icons`; with `holdIcons`, kept in `heldIcons` for the test to answer.
  FirstAnswer<Bytes> iconPNG(const std::string& bundleID) override {
    journal_->note("frontmostApps.iconPNG " + bundleID);
    FirstAnswer<Bytes> answer{Bytes{}};
    if (holdIcons) {
      heldIcons.push_back(answer);
      return answer;
    }
    auto it = icons.find(bundleID);
    answer.settle(it == icons.end() ? Bytes{} : it->second);
    return answer;
  }
  bool holdIcons = false;
  std::vector<FirstAnswer<Bytes>> heldIcons;
  bool isRunning(const std::string& bundleID) const override { return runningIDs.contains(bundleID); }
  std::map<std::string, Bytes> icons;
  std::set<std::string> runningIDs;

  std::vector<HostAppEntry> appList() const override { return running; }
  std::vector<HostAppEntry> dockApps() const override { return dock; }
  std::vector<HostAppEntry> runningApps() const override { return running; }

  std::optional<std::string> frontmostAppName() const override { return frontName; }
  std::vector<HostAppEntry> installedApps() override {
    journal_->note("frontmostApps.installedApps");
    return installed;
  }

  std::vector<HostAppEntry> running;
  std::vector<HostAppEntry> dock;
  std::vector<HostAppEntry> installed;
  std::string front;
  std::optional<std::string> frontName;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCursorService : public HostCursorService {
 public:
  ~FakeHostCursorService() override;
  explicit FakeHostCursorService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void setWanted(bool wanted, HostClientID client, std::optional<std::uint16_t> desk) override {
    journal_->note(std::string("cursor.setWanted ") + (wanted ? "1 " : "0 ") + client.shortID() +
                   (desk ? " desk " + std::to_string(*desk) : ""));
  }
  void sendPosition(HostClientID client) override { journal_->note("cursor.sendPosition " + client.shortID()); }
  void sendShape(std::uint64_t shapeID, HostClientID client) override {
    journal_->note("cursor.sendShape " + std::to_string(shapeID) + " " + client.shortID());
  }
  void peerDropped(HostClientID client) override { journal_->note("cursor.peerDropped " + client.shortID()); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostClientLogCollector : public HostClientLogCollector {
 public:
  ~FakeHostClientLogCollector() override;
  explicit FakeHostClientLogCollector(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void prune(const std::filesystem::path& folder) override { journal_->note("clientLogs.prune " + folder.string()); }
  std::optional<std::filesystem::path> askedFolder(HostClientID client) override {
    auto it = asked.find(client);
    return it == asked.end() ? std::nullopt : std::optional<std::filesystem::path>(it->second);
  }
  void forget(HostClientID client) override {
    journal_->note("clientLogs.forget " + client.shortID());
    asked.erase(client);
  }
  void scheduleCollection(HostClientID client, const std::string& deviceLabel) override {
    scheduled.emplace_back(client, deviceLabel);
  }
  std::map<HostClientID, std::filesystem::path> asked;
  std::vector<std::pair<HostClientID, std::string>> scheduled;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostContextMenuService : public HostContextMenuService {
 public:
  ~FakeHostContextMenuService() override;
  FakeHostContextMenuService(std::shared_ptr<NeighbourJournal> journal, HostContextMenuArm& arm)
      : arm(arm), journal_(std::move(journal)) {}
  void stopAll() override { journal_->note("contextMenus.stopAll"); }
  void setEnabled(bool enabled, HostClientID client) override {
    journal_->note(std::string("contextMenus.setEnabled ") + (enabled ? "1 " : "0 ") + client.shortID());
  }
  void press(std::uint32_t token, const std::vector<std::uint16_t>&, const std::vector<std::string>&,
             HostClientID client) override {
    journal_->note("contextMenus.press " + std::to_string(token) + " " + client.shortID());
  }
  void dismiss(std::uint32_t token, HostClientID client) override {
    journal_->note("contextMenus.dismiss " + std::to_string(token) + " " + client.shortID());
  }
  void peerDropped(HostClientID client) override { journal_->note("contextMenus.peerDropped " + client.shortID()); }
  HostContextMenuArm& arm;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostClipboardMirrorLane : public HostClipboardMirrorLane {
 public:
  ~FakeHostClipboardMirrorLane() override;
  explicit FakeHostClipboardMirrorLane(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool noteStatus(const msg::FileStatus&, Uuid transferID, HostClientID client) override {
    journal_->note("clipboardMirrorLane.noteStatus " + client.shortID());
    return mine.contains(transferID);
  }
  void peerDropped(HostClientID client) override {
    journal_->note("clipboardMirrorLane.peerDropped " + client.shortID());
  }
  void mirror(const std::string& text, HostClientID client) override {
    journal_->note("clipboardMirrorLane.mirror " + client.shortID());
    mirrored.emplace_back(client, text);
  }
  std::set<Uuid> mine;
  std::vector<std::pair<HostClientID, std::string>> mirrored;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};
class FakeHostFileSendService : public HostFileSendServicePort {
 public:
  ~FakeHostFileSendService() override;
  explicit FakeHostFileSendService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool noteStatus(const msg::FileStatus&, Uuid, HostClientID client) override {
    journal_->note("fileSend.noteStatus " + client.shortID());
    return true;
  }
  void peerDropped(HostClientID client) override { journal_->note("fileSend.peerDropped " + client.shortID()); }
  struct Send {
    std::vector<std::filesystem::path> files;
    HostClientID client;
    FileOfferPurpose purpose = FileOfferPurpose::userFile;
  };
  void send(const std::vector<std::filesystem::path>& files, HostClientID client, FileOfferPurpose purpose) override {
    journal_->note("fileSend.send " + client.shortID());
    sends.push_back({files, client, purpose});
  }
  bool isSending(HostClientID client) const override { return busy.contains(client); }
  std::vector<Send> sends;
  // The clients a send is still going to.
  std::set<HostClientID> busy;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};
class FakeHostDisplayFade : public HostDisplayFade {
 public:
  ~FakeHostDisplayFade() override;
  void fadeOut(const std::string& reason) override { fadeOuts.push_back(reason); }
  void fadeIn() override { ++fadeIns; }
  std::vector<std::string> fadeOuts;
  int fadeIns = 0;
};

}  // namespace tavrel::testing
