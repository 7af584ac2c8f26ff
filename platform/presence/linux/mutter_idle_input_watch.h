#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/input/injection_stamp.h"
#include "platform/presence/local_input_watch.h"

namespace tavrel {

// The person at a GNOME Wayland session, through the compositor's idle monitor
// (org.gnome.Mutter.IdleMonitor on the session bus): a user-active watch fires on the first
// input after a quiet spell, whatever device it came from, and the idle time says when the last
// input was. No client of the compositor can see which device an event came from, and the
// input this host posts through the compositor's remote-desktop session restarts the idle time
// as a person's does; so an input counts as the host's own when it came no later than
// `injectedMargin` after the compositor took the host's last event (`injections`). A person's
// input that close to the host's is taken for the host's: while a client drives without pause,
// a person is told from it only once the client rests.
//
// Each input is one event of kind `used`. After a watch fires the next is added
// `rearmDelay` later, so that a client driving without pause costs a few calls a second, not
// one per event; input in between is found by the idle time when it is added. One bus
// connection and thread per start; the compositor drops the watches with the connection.
class MutterIdleInputWatch final : public LocalInputWatch {
 public:
  static constexpr double injectedMargin = 0.5;
  static constexpr double rearmDelay = 0.25;

  // Null when the idle monitor does not answer on the session bus (the one at `busAddress`
  // when it is not empty).
  static std::shared_ptr<MutterIdleInputWatch> open(std::shared_ptr<const InjectionStamp> injections,
                                                    const std::string& busAddress = {});
  ~MutterIdleInputWatch() override;

  std::expected<void, std::string> start(Executor& executor, Handler handler) override;
  void stop() override;
  bool isAlive() const override;

 private:
  struct Reader;
  MutterIdleInputWatch(std::shared_ptr<const InjectionStamp> injections, std::string busAddress);

  const std::shared_ptr<const InjectionStamp> injections_;
  const std::string busAddress_;
  mutable std::mutex mutex_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace tavrel
