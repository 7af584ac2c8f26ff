#include "core/logging/support_attachments.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <set>

#include "base/clock.h"
#include "core/logging/tavrel_log_tee.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using File = SupportAttachments::File;
using Origin = SupportAttachments::Origin;
using Side = SupportAttachments::Side;
using Content = SupportAttachments::Content;
using testing::localDate;

void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entry name -> content of every file in a ZIP archive.
std::map<std::string, std::string> zipEntries(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file != nullptr) {
      zip_fread(file, content.data(), content.size());
      zip_fclose(file);
    }
    entries[stat.name] = content;
  }
  zip_discard(zip);
  return entries;
}

bool globalLogHas(std::string_view fragment) {
  for (const auto& line : TavrelLogTee::read(0, 0).lines) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

class SupportAttachmentsTest : public ::testing::Test {
 protected:
  fs::path log(const std::string& name, const std::string& text) {
    fs::create_directories(dir.path() / "logs");
    write(dir.path() / "logs" / name, text);
    return dir.path() / "logs" / name;
  }
  fs::path temporary() const { return dir.path() / "tmp"; }
  fs::path staging() const { return temporary() / "SupportAttachments"; }

  testing::ScopedTimeZone berlin{testing::kBerlinTime};
  testing::TempDir dir;
  const double nine05 = localDate(2025, 3, 3, 9, 5);
  const double eleven30 = localDate(2025, 3, 3, 11, 30);
};

TEST_F(SupportAttachmentsTest, NamesTellOriginContentAndSpan) {
  struct Label {
    Origin origin;
    std::string want;
  };
  for (const auto& c : std::vector<Label>{
           {Origin::host("Studio"), "Host-Mac-Studio"},
           {Origin{Side::client, ClientDeviceKind::iPhone, "Ann's iPhone"}, "Client-iPhone-Ann_s_iPhone"},
           {Origin{Side::client, ClientDeviceKind::iPad, "Pad"}, "Client-iPad-Pad"},
           {Origin{Side::client, ClientDeviceKind::visionPro, "V"}, "Client-VisionPro-V"},
           {Origin{Side::client, std::nullopt, "!!!"}, "Client-Device-device"},
       }) {
    EXPECT_EQ(SupportAttachments::originLabel(c.origin), c.want);
  }

  struct Span {
    double from, to;
    std::string want;
  };
  for (const auto& c : std::vector<Span>{
           {nine05, eleven30, "2025-03-03-0905-1130"},
           {localDate(2025, 3, 3, 23, 40), localDate(2025, 3, 4, 0, 15), "2025-03-03-2340-to-2025-03-04-0015"},
           {nine05, nine05, "2025-03-03-0905-0905"},
       }) {
    EXPECT_EQ(SupportAttachments::spanText(c.from, c.to), c.want);
  }

  // The span end: the given end, else the file's modification date, else the start.
  const fs::path noExtension = log("TavrelSession-x", "text\n");
  const double modified = localDate(2025, 3, 3, 12, 45);
  const timeval times[2] = {{static_cast<time_t>(modified + kReferenceDateOffset), 0},
                            {static_cast<time_t>(modified + kReferenceDateOffset), 0}};
  ASSERT_EQ(::utimes(noExtension.c_str(), times), 0);
  struct Staged {
    File file;
    std::string want;
  };
  for (const auto& c : std::vector<Staged>{
           {File{noExtension, Origin::host("Studio"), Content::run, nine05, eleven30},
            "Tavrel-Host-Mac-Studio-run-2025-03-03-0905-1130.log"},
           {File{noExtension, Origin::host("Studio"), Content::session, nine05, std::nullopt},
            "Tavrel-Host-Mac-Studio-session-2025-03-03-0905-1245.log"},
           {File{dir.path() / "gone.txt", Origin::host("Studio"), Content::session, nine05, std::nullopt},
            "Tavrel-Host-Mac-Studio-session-2025-03-03-0905-0905.txt"},
       }) {
    EXPECT_EQ(SupportAttachments::stagedName(c.file), c.want);
  }
}

TEST_F(SupportAttachmentsTest, OneLogIsStagedAloneAndEachSideWithMoreGetsOneArchive) {
  const File hostSession{log("s.log", "host session\n"), Origin::host("Studio"), Content::session, nine05, eleven30};
  auto alone = SupportAttachments::prepare({hostSession}, temporary());
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], staging() / "Tavrel-Host-Mac-Studio-session-2025-03-03-0905-1130.log");
  EXPECT_EQ(read(alone[0]), "host session\n");

  const File device{log("d.log", "device\n"), Origin{Side::client, ClientDeviceKind::iPhone, "Phone"},
                    Content::session, localDate(2025, 3, 3, 10, 0), localDate(2025, 3, 3, 10, 30)};
  const File hostRun{log("r.log", "host run\n"), Origin::host("Studio"), Content::run, localDate(2025, 3, 3, 8, 0),
                     localDate(2025, 3, 3, 12, 0)};
  write(staging() / "left over", "from an earlier call");
  auto attached = SupportAttachments::prepare({hostSession, device, hostRun}, temporary());
  ASSERT_EQ(attached.size(), 2u);
  const std::string archive = "Tavrel-Host-Mac-Studio-logs-2025-03-03-0800-1200";
  EXPECT_EQ(attached[0], staging() / (archive + ".zip"));
  EXPECT_EQ(attached[1], staging() / "Tavrel-Client-iPhone-Phone-session-2025-03-03-1000-1030.log");
  EXPECT_EQ(read(attached[1]), "device\n");
  const std::map<std::string, std::string> want = {
      {archive + "/Tavrel-Host-Mac-Studio-session-2025-03-03-0905-1130.log", "host session\n"},
      {archive + "/Tavrel-Host-Mac-Studio-run-2025-03-03-0800-1200.log", "host run\n"},
  };
  EXPECT_EQ(zipEntries(attached[0]), want);
  // The staging folder holds only what is attached; the logs themselves are untouched.
  std::set<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(staging())) staged.insert(entry.path());
  EXPECT_EQ(staged, std::set<fs::path>(attached.begin(), attached.end()));
  EXPECT_EQ(read(hostSession.url), "host session\n");

  EXPECT_TRUE(SupportAttachments::prepare({}, temporary()).empty());
}

// Two logs of one origin, content and span must both reach the mail.
TEST_F(SupportAttachmentsTest, LogsWithTheSameStagedNameAreKeptApart) {
  const Origin phone{Side::client, ClientDeviceKind::iPhone, "Phone"};
  const std::vector<File> files = {
      {log("a.log", "first\n"), phone, Content::session, nine05, eleven30},
      {log("b.log", "second\n"), phone, Content::session, nine05, eleven30},
      {log("c.log", "third\n"), phone, Content::session, nine05, eleven30},
  };
  auto attached = SupportAttachments::prepare(files, temporary());
  ASSERT_EQ(attached.size(), 1u);
  const std::string archive = "Tavrel-Client-iPhone-Phone-logs-2025-03-03-0905-1130";
  const std::string name = archive + "/Tavrel-Client-iPhone-Phone-session-2025-03-03-0905-1130";
  const std::map<std::string, std::string> want = {
      {name + ".log", "first\n"}, {name + "-2.log", "second\n"}, {name + "-3.log", "third\n"}};
  EXPECT_EQ(zipEntries(attached[0]), want);
}

TEST_F(SupportAttachmentsTest, FailuresDegradeToLooseFiles) {
  const File session{log("s.log", "session\n"), Origin::host("Studio"), Content::session, nine05, eleven30};
  const File run{log("r.log", "run\n"), Origin::host("Studio"), Content::run, nine05, eleven30};
  const File device{log("d.log", "device\n"), Origin{Side::client, std::nullopt, "Phone"}, Content::session, nine05,
                    eleven30};

  // No staging folder (a file stands where the temporary folder should be): every log under its
  // own location, grouped by side.
  write(dir.path() / "not a folder", "");
  auto unstaged = SupportAttachments::prepare({session, device, run}, dir.path() / "not a folder");
  EXPECT_EQ(unstaged, (std::vector<fs::path>{session.url, run.url, device.url}));

  // A "log" that cannot be copied (a folder) is attached under its own name; the archive that
  // cannot read it fails, and the group's files are attached loose, staged copies and all.
  fs::create_directories(dir.path() / "logs" / "folder.log");
  const File unreadable{dir.path() / "logs" / "folder.log", Origin::host("Studio"), Content::run, nine05, eleven30};
  auto loose = SupportAttachments::prepare({session, unreadable}, temporary());
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[0], staging() / "Tavrel-Host-Mac-Studio-session-2025-03-03-0905-1130.log");
  EXPECT_EQ(read(loose[0]), "session\n");
  EXPECT_EQ(loose[1], unreadable.url);
  EXPECT_TRUE(fs::is_directory(unreadable.url));
  EXPECT_FALSE(fs::exists(staging() / "Tavrel-Host-Mac-Studio-logs-2025-03-03-0905-1130.zip"));
  EXPECT_TRUE(globalLogHas("Tavrel:report could not stage folder.log — attaching it under its own name"));
  EXPECT_TRUE(globalLogHas("Tavrel:report archive failed — "));
  EXPECT_TRUE(globalLogHas("Tavrel:report could not archive 2 file(s) — attaching them loose"));
}

}  // namespace
}  // namespace tavrel
