#include "platform/audio/sound_server.h"

#include "platform/audio/linux/pipewire_sound_server.h"
#include "platform/audio/sim/sim_sound_server.h"

namespace tavrel {

std::string describe(const SoundServerError& error) {
  std::string text;
  switch (error.kind) {
    case SoundServerError::Kind::unreachable: text = "The sound server is not running."; break;
    case SoundServerError::Kind::noPolicy: text = "No session manager keeps the default sound output."; break;
    case SoundServerError::Kind::refused: text = "The sound server refused the request."; break;
    case SoundServerError::Kind::lost: text = "The sound server stopped the stream."; break;
    case SoundServerError::Kind::timedOut: text = "The sound server did not answer in time."; break;
  }
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

std::expected<std::shared_ptr<SoundServer>, SoundServerError> makeSoundServer(SoundServerKind kind,
                                                                             const std::string& remote) {
  if (kind == SoundServerKind::simulated) return std::make_shared<SimSoundServer>();
  return PipeWireSoundServer::connect(remote);
}

}  // namespace tavrel
