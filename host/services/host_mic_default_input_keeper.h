#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/ports/media_services.h"
#include "platform/audio/sound_server.h"

namespace tavrel {

class UserDefaults;

// Makes the virtual microphone the default input while a client's microphone feeds it, as
// the desktop's sound settings do (the session manager's configured default input), and gives
// the person's own choice back afterwards. The choice it replaced is stored before it is
// taken ("quolm.tavrel.mic.defaultInputBefore", with the claim marker
// "quolm.tavrel.mic.defaultInputClaimed"), so a run that ends without giving it back is
// repaired at the next launch. Main actor.
class HostMicDefaultInputKeeper final : public HostMicDefaultInput {
 public:
  static constexpr const char* claimedKey = "quolm.tavrel.mic.defaultInputClaimed";
  static constexpr const char* beforeKey = "quolm.tavrel.mic.defaultInputBefore";

  HostMicDefaultInputKeeper(std::shared_ptr<SoundServer> server, UserDefaults& defaults);

  void claim() override;
  void restoreSaved(const std::string& reason) override;
  void restore() override { restoreSaved("release"); }
  void restoreAtLaunch() override;

 private:
  std::shared_ptr<SoundServer> server_;
  UserDefaults& defaults_;
};

}  // namespace tavrel
