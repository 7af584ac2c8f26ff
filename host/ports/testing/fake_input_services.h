#pragma once

#include <memory>
#include <string>

#include "host/ports/input_services.h"
#include "host/ports/testing/neighbour_journal.h"

namespace tavrel::testing {

class FakeHostWindowActions : public HostWindowActionsPort {
 public:
  ~FakeHostWindowActions() override;
  explicit FakeHostWindowActions(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void perform(const msg::WindowAction& action, HostClientID client) override {
    journal_->note("windowActions.perform " + std::to_string(action.rawAction) + " " + action.targetBundleID + " " +
                   client.shortID());
  }

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeTextInputFocusService : public TextInputFocusServicePort {
 public:
  ~FakeTextInputFocusService() override;
  explicit FakeTextInputFocusService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  bool isFocused() const override { return focused; }
  void stop() override {
    journal_->note("textFocus.stop");
    focused = false;
  }
  void announceCurrent() override { journal_->note("textFocus.announceCurrent"); }
  void start() override { journal_->note("textFocus.start"); }
  void noteClick(double x, double y) override {
    journal_->note("textFocus.noteClick " + std::to_string(static_cast<int>(x)) + "," +
                   std::to_string(static_cast<int>(y)));
  }
  bool focused = false;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

class FakeInputInjectionService : public InputInjectionServicePort {
 public:
  ~FakeInputInjectionService() override;
  explicit FakeInputInjectionService(std::shared_ptr<NeighbourJournal> journal) : journal_(std::move(journal)) {}
  void pasteText(const std::string& text, HostClientID client) override {
    journal_->note("input.pasteText " + client.shortID() + " " + text);
  }
  void pasteImage(const Bytes& image, HostClientID client) override {
    journal_->note("input.pasteImage " + client.shortID() + " " + std::to_string(image.size()));
  }
  InputSecondFigures takeSecondStats() override { return std::exchange(nextSecond, {}); }
  void drainLanes(double timeout) override { journal_->note("input.drainLanes " + std::to_string(timeout)); }
  void flushInput(HostClientID client) override { journal_->note("input.flushInput " + client.shortID()); }
  void forgetClient(HostClientID client) override { journal_->note("input.forgetClient " + client.shortID()); }
  // The copy chord, answered when the test calls the completion.
  void copySelection(HostClientID client, std::function<void(bool)> completion) override {
    journal_->note("input.copySelection " + client.shortID());
    copyCompletions.push_back(std::move(completion));
  }
  std::vector<std::function<void(bool)>> copyCompletions;

  InputSecondFigures nextSecond;

 private:
  std::shared_ptr<NeighbourJournal> journal_;
};

}  // namespace tavrel::testing
