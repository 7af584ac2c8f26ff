#pragma once

#include <memory>
#include <string>

#include "core/logging/tavrel_log_sink.h"
#include "host/session/neighbours/client_services.h"
#include "host/session/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostFrontmostAppMonitor : public neighbour::HostFrontmostAppMonitor {
 public:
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

  std::vector<HostAppEntry> running;
  std::string front;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostCursorService : public neighbour::HostCursorService {};

class FakeHostClientLogCollector : public neighbour::HostClientLogCollector {
 public:
  explicit FakeHostClientLogCollector(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void prune(const std::filesystem::path& folder) override { journal_->note("clientLogs.prune " + folder.string()); }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostContextMenuService : public neighbour::HostContextMenuService {
 public:
  FakeHostContextMenuService(std::shared_ptr<NeighbourJournal> journal, neighbour::HostContextMenuArm& arm)
      : arm(arm), journal_(std::move(journal)) {}
  void stopAll() override { journal_->note("contextMenus.stopAll"); }
  neighbour::HostContextMenuArm& arm;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeHostClipboardMirrorLane : public neighbour::HostClipboardMirrorLane {};
class FakeHostFileSendService : public neighbour::HostFileSendService {};
class FakeHostDisplayFade : public neighbour::HostDisplayFade {};

}  // namespace tavrel::testing
