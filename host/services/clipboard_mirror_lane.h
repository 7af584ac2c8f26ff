#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/task.h"
#include "host/ports/client_services.h"

namespace tavrel {

// Sends the text copied on this computer to a LAN client that takes its clipboard on the file
// lane (`ClientFeatures::clipboardOnFileLane`), so a large text never holds up the control
// connection: each text is offered as a file of purpose `clipboardMirror` ("Clipboard.txt",
// UTF-8) and written into the file stream the session opens, ended with its SHA-256.
//
// One text travels to a client at a time. A text copied while one travels waits, and a newer
// one replaces it, so the client ends with the latest. The next text goes once the client
// answers the one on its way (completed, failed or rejected), or after `kAnswerWait` seconds
// without an answer. Without a stream (the client is going) the text goes as a
// `clipboardText` message instead.
//
// Main actor only; the send task holds the lane weakly.
class HostClipboardMirrorLaneService final : public HostClipboardMirrorLane,
                                             public std::enable_shared_from_this<HostClipboardMirrorLaneService> {
 public:
  static constexpr double kAnswerWait = 30.0;
  static constexpr std::string_view kFileName = "Clipboard.txt";
  static constexpr std::string_view kTypeIdentifier = "public.utf8-plain-text";

  static std::shared_ptr<HostClipboardMirrorLaneService> make(Executor& main) {
    return std::shared_ptr<HostClipboardMirrorLaneService>(new HostClipboardMirrorLaneService(main));
  }

  void mirror(const std::string& text, HostClientID client) override;
  bool noteStatus(const msg::FileStatus& status, Uuid transferID, HostClientID client) override;
  void peerDropped(HostClientID client) override;

  // For tests.
  bool isBusy(HostClientID client) const { return lanes_.contains(client); }
  std::optional<std::string> waiting(HostClientID client) const {
    const auto found = lanes_.find(client);
    return found == lanes_.end() ? std::nullopt : found->second.waiting;
  }

 private:
  explicit HostClipboardMirrorLaneService(Executor& main) : main_(main) {}
  struct Lane {
    std::optional<std::string> waiting;
    std::optional<Uuid> transfer;  // the text on its way
    TaskHandle task;
    TimerHandle answerWait;
  };
  void next(HostClientID client);
  static Task<void> send(std::weak_ptr<HostClipboardMirrorLaneService> weak, HostClientID client, std::string text,
                         Uuid transfer);

  Executor& main_;
  std::map<HostClientID, Lane> lanes_;
};

}  // namespace tavrel
