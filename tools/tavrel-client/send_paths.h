#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/tavrel-client/file_sender.h"

namespace tavrel {

// The paths given to --send, made ready before the client dials, as a phone's share sheet
// makes its items: a file goes as it is, a folder as one ZIP archive offered under the
// folder's name plus ".zip". A path this client cannot read is its own failure, told before
// anything reaches the host.
struct SendPaths {
  // The items to send, or why one path cannot be sent. Archives are made in `temporaryFolder`
  // and removed once sent.
  static std::expected<std::vector<FileSender::Item>, std::string> prepare(const std::vector<std::string>& paths,
                                                                          const std::filesystem::path& temporaryFolder);

  SendPaths() = delete;
};

}  // namespace tavrel
