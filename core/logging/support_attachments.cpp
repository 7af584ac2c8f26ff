#include "core/logging/support_attachments.h"

#include <time.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/clock.h"
#include "core/logging/safe_file_component.h"
#include "core/logging/tavrel_log_sink.h"
#include "platform/storage/file_info.h"
#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

struct Day {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  bool sameDay(const Day& other) const { return year == other.year && month == other.month && day == other.day; }
  std::string dayText() const {
    char text[40];  // room for any int the fields could hold
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
  }
  std::string timeText() const {
    char text[8];
    std::snprintf(text, sizeof text, "%02d%02d", hour, minute);
    return text;
  }
};

Day localDay(double date) {
  if (!std::isfinite(date)) date = 0;
  const auto t = static_cast<time_t>(std::floor(date + kReferenceDateOffset));
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return {};
  return Day{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

// Names given out in one staging folder: a later file whose name is taken gets "-2", "-3", ...
// before its extension, so two logs with the same origin, content and span both reach the mail.
class Names {
 public:
  std::string claim(const std::string& name) {
    if (taken_.insert(name).second) return name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2;; ++n) {
      std::string candidate = stem + "-" + std::to_string(n) + extension;
      if (taken_.insert(candidate).second) return candidate;
    }
  }

 private:
  std::set<std::string> taken_;
};

// SupportAttachments in the temporary folder, emptied; none when it cannot be made.
std::optional<fs::path> stagingFolder(const fs::path& temporaryFolder) {
  const fs::path folder = temporaryFolder / SupportAttachments::kStagingFolderName;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!StoragePaths::ensureDirectory(folder, 0700)) return std::nullopt;
  return folder;
}

fs::path stage(const SupportAttachments::File& file, const fs::path& staging, Names& names) {
  const fs::path target = staging / names.claim(SupportAttachments::stagedName(file));
  std::error_code error;
  fs::remove(target, error);
  if (fs::copy_file(file.url, target, fs::copy_options::overwrite_existing, error)) return target;
  fs::remove(target, error);
  TavrelLogSink::emit("Tavrel:report could not stage %@ — attaching it under its own name", file.url.filename().string());
  return file.url;
}

struct ArchiveOutcome {
  std::optional<fs::path> archive;  // success
  std::vector<fs::path> loose;      // failure: the locations to attach instead
};

// Writes the group's files into `staging`/`zipName`, as entries in a folder named after the
// archive. A log whose staged copy failed is read from its own place and never touched. On
// success the staged copies, now in the archive, are removed; on failure nothing moved, so the
// files are attached where they are.
ArchiveOutcome archive(const std::vector<fs::path>& locations, const std::string& zipName, const fs::path& staging) {
  const fs::path target = staging / zipName;
  const std::string folder = fs::path(zipName).stem().string();
  auto fail = [&](const std::string& why) {
    std::error_code ignored;
    fs::remove(target, ignored);
    TavrelLogSink::emit("Tavrel:report archive failed — %@", why);
    return ArchiveOutcome{std::nullopt, locations};
  };

  int code = 0;
  zip_t* zip = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(why);
  }
  Names entries;
  for (const auto& location : locations) {
    const std::string entry = folder + "/" + entries.claim(location.filename().string());
    zip_source_t* source = zip_source_file(zip, location.c_str(), 0, -1);
    if (source == nullptr || zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      const std::string why = zip_strerror(zip);
      zip_discard(zip);
      return fail(why);
    }
  }
  // The files are read here.
  if (zip_close(zip) != 0) {
    const std::string why = zip_strerror(zip);
    zip_discard(zip);
    return fail(why);
  }
  for (const auto& location : locations) {
    std::error_code ignored;
    if (location.parent_path() == staging) fs::remove(location, ignored);
  }
  return ArchiveOutcome{target, {}};
}

}  // namespace

std::string_view SupportAttachments::rawValue(Side side) { return side == Side::host ? "Host" : "Client"; }

std::string_view SupportAttachments::rawValue(Content content) {
  return content == Content::session ? "session" : "run";
}

double SupportAttachments::File::spanEnd() const {
  if (end) return *end;
  if (const auto info = FileInfo::of(url)) return info->modified() - kReferenceDateOffset;
  return start;
}

std::string SupportAttachments::originLabel(const Origin& origin) {
  std::string_view kind = "Device";
  if (origin.kind) {
    switch (*origin.kind) {
      case ClientDeviceKind::iPhone:
        kind = "iPhone";
        break;
      case ClientDeviceKind::iPad:
        kind = "iPad";
        break;
      case ClientDeviceKind::mac:
        kind = "Mac";
        break;
      case ClientDeviceKind::visionPro:
        kind = "VisionPro";
        break;
    }
  }
  return std::string(rawValue(origin.side)) + "-" + std::string(kind) + "-" + safeFileComponent(origin.deviceLabel);
}

std::string SupportAttachments::spanText(double from, double to) {
  const Day start = localDay(from);
  const Day end = localDay(to);
  if (start.sameDay(end)) return start.dayText() + "-" + start.timeText() + "-" + end.timeText();
  return start.dayText() + "-" + start.timeText() + "-to-" + end.dayText() + "-" + end.timeText();
}

std::string SupportAttachments::stagedName(const File& file) {
  std::string extension = file.url.extension().string();
  extension = extension.size() > 1 ? extension.substr(1) : "log";
  return "Tavrel-" + originLabel(file.origin) + "-" + std::string(rawValue(file.content)) + "-" +
         spanText(file.start, file.spanEnd()) + "." + extension;
}

std::string SupportAttachments::archiveName(const std::vector<File>& group) {
  if (group.empty()) return "Tavrel-logs";
  double earliest = group.front().start;
  double latest = group.front().spanEnd();
  for (const auto& file : group) {
    earliest = std::min(earliest, file.start);
    latest = std::max(latest, file.spanEnd());
  }
  return "Tavrel-" + originLabel(group.front().origin) + "-logs-" + spanText(earliest, latest);
}

std::vector<fs::path> SupportAttachments::prepare(const std::vector<File>& files) {
  if (files.empty()) return {};
  return prepare(files, StoragePaths::temporary());
}

std::vector<fs::path> SupportAttachments::prepare(const std::vector<File>& files, const fs::path& temporaryFolder) {
  if (files.empty()) return {};
  const auto staging = stagingFolder(temporaryFolder);

  std::vector<std::vector<File>> groups;
  for (const auto& file : files) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.front().origin.side == file.origin.side; });
    if (group == groups.end()) {
      groups.push_back({file});
    } else {
      group->push_back(file);
    }
  }

  Names names;
  std::vector<fs::path> result;
  for (const auto& group : groups) {
    std::vector<fs::path> locations;
    for (const auto& file : group) locations.push_back(staging ? stage(file, *staging, names) : file.url);
    if (!staging || locations.size() == 1) {
      result.insert(result.end(), locations.begin(), locations.end());
      continue;
    }
    auto outcome = archive(locations, names.claim(archiveName(group) + ".zip"), *staging);
    if (outcome.archive) {
      result.push_back(*outcome.archive);
    } else {
      TavrelLogSink::emit("Tavrel:report could not archive %d file(s) — attaching them loose", outcome.loose.size());
      result.insert(result.end(), outcome.loose.begin(), outcome.loose.end());
    }
  }
  return result;
}

}  // namespace tavrel
