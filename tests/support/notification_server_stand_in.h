#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace tavrel::testing {

// A desktop notification server of the test's own (org.freedesktop.Notifications on the bus
// at `address`): it answers every Notify and records what it was asked to show.
class NotificationServerStandIn {
 public:
  struct Shown {
    std::string appName;
    std::string summary;
    std::string body;
    bool operator==(const Shown&) const = default;
  };

  explicit NotificationServerStandIn(const std::string& address);
  ~NotificationServerStandIn();
  NotificationServerStandIn(const NotificationServerStandIn&) = delete;
  NotificationServerStandIn& operator=(const NotificationServerStandIn&) = delete;

  bool isServing() const { return serving_; }
  std::vector<Shown> shown();

  // The bus's handler of Notify: records and answers the new notification's number.
  std::uint32_t record(Shown shown);

 private:
  sd_bus* bus_ = nullptr;
  bool serving_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Shown> shown_;
  std::uint32_t nextID_ = 1;
};

}  // namespace tavrel::testing
