#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "host/ports/presence_services.h"
#include "host/services/host_menu_bar_reader.h"
#include "platform/accessibility/accessibility.h"
#include "platform/workspace/workspace.h"

namespace tavrel {

// Reads an application's menus for a client and chooses one of its commands, through the
// desktop's accessibility interface. The checks and answers run on the main actor; reading
// and pressing run on the serial queue "quolm.tavrel.menus", one request at a time in arrival
// order, so a slow application never holds the main actor. Nothing is kept between requests.
class AccessibilityMenuBarService final : public HostMenuBarService,
                                          public std::enable_shared_from_this<AccessibilityMenuBarService> {
 public:
  struct Environment {
    Executor& mainActor;
    QueueFactory& queues;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    const Clock* clock = nullptr;  // the system clock when null
    // The number of workspaces of a display, when the desktop can tell.
    std::function<std::optional<int>(std::uint32_t displayID)> spaceCount;
  };

  static constexpr double activationPause = 0.35;

  static std::shared_ptr<AccessibilityMenuBarService> make(Environment environment);
  ~AccessibilityMenuBarService() override;

  std::optional<int> spaceCount(std::uint32_t displayID) const override;
  void readMenuBar(const std::string& bundleID, HostClientID client) override;
  void pressItem(const std::string& bundleID, const std::vector<std::uint16_t>& path,
                 const std::vector<std::string>& titles, HostClientID client) override;

  // The client's words for an outcome that is no success; none for a press.
  static std::optional<std::string> reason(const HostMenuBarReader::PressOutcome& outcome, const std::string& item,
                                           const std::string& app);

 private:
  // What queued work uses; shared so that it never touches the service.
  struct Worker {
    std::shared_ptr<Accessibility> accessibility;
    const Clock* clock;
  };
  explicit AccessibilityMenuBarService(Environment environment);
  std::optional<RunningApplication> runningApp(const std::string& bundleID) const;
  void refuseReading(const std::string& bundleID, HostClientID client, const std::string& text);
  void deliver(const TavrelMessage& message, HostClientID client);

  Executor& mainActor_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<Worker> worker_;
  std::function<std::optional<int>(std::uint32_t)> spaceCount_;
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
