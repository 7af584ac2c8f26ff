#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/client_capabilities.h"

namespace tavrel {

// Readies log files for a support mail: copies them into a staging folder under names that tell
// whose log it is, what it holds and which span it covers, and gathers the copies of each side
// (this host, or the devices) into one ZIP archive when there are two or more.
//
// Never fails as a whole; each failure degrades one step and writes a log line: a log that
// cannot be staged is attached under its own location, files that cannot be archived are
// attached loose.
//
// The staging folder is one fixed place ("SupportAttachments" in the private temporary folder),
// emptied at the start of each call: the returned locations stay valid until the next call, and
// callers run one preparation at a time, off the main actor (it blocks on file copies).
class SupportAttachments {
 public:
  enum class Side { host, client };
  enum class Content { session, run };
  static std::string_view rawValue(Side side);        // "Host", "Client"
  static std::string_view rawValue(Content content);  // "session", "run"

  // Whose log it is.
  struct Origin {
    Side side = Side::host;
    std::optional<ClientDeviceKind> kind;  // none when unknown
    std::string deviceLabel;               // the device (or this host) that wrote the log

    // This host's own logs.
    static Origin host(std::string deviceLabel) { return Origin{Side::host, ClientDeviceKind::mac, std::move(deviceLabel)}; }
    bool operator==(const Origin&) const = default;
  };

  // One log to attach. Dates are seconds since 2001-01-01 UTC.
  struct File {
    std::filesystem::path url;
    Origin origin;
    Content content = Content::session;
    double start = 0;
    std::optional<double> end;  // none when not known

    // `end`; else the file's modification date; else `start`.
    double spanEnd() const;
    bool operator==(const File&) const = default;
  };

  static constexpr std::string_view kStagingFolderName = "SupportAttachments";

  // The locations to attach: for each side, in the order the sides first appear, either its
  // archive or its files. An empty list gives an empty result and touches no folder.
  static std::vector<std::filesystem::path> prepare(const std::vector<File>& files);
  // The same with the staging folder made inside `temporaryFolder`.
  static std::vector<std::filesystem::path> prepare(const std::vector<File>& files,
                                                    const std::filesystem::path& temporaryFolder);

  // "Host-Mac-Studio": side, kind ("Device" when unknown) and the file-name-safe label.
  static std::string originLabel(const Origin& origin);
  // "2025-03-03-0905-1130", or "2025-03-03-2340-to-2025-03-04-0015" across days; local time.
  static std::string spanText(double from, double to);
  // "Tavrel-" + origin + "-" + content + "-" + span + "." + the file's extension ("log" when none).
  static std::string stagedName(const File& file);
  // "Tavrel-" + the first file's origin + "-logs-" + the group's whole span; no extension.
  static std::string archiveName(const std::vector<File>& group);

  SupportAttachments() = delete;
};

}  // namespace tavrel
