#include "host/services/folder_packer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <any>
#include <fstream>
#include <functional>
#include <random>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_listing.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string randomText(std::size_t bytes) {
  std::mt19937 random(7);
  std::string text(bytes, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// Root reads every file: for as long as this lives, this thread reads as its owner's rules say.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (::geteuid() != 0) return;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// No file of this process may grow past `bytes` while this lives: a full disk as a writer sees it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

class FolderPackerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(temporary); }
  std::vector<std::string> leftInTemporary() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary)) names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempDir dir;
  fs::path folder = dir / "Holiday Photos";
  fs::path temporary = dir / "tmp";
  FolderPacker packer{temporary};
};

TEST_F(FolderPackerTest, AFolderIsPackedWithRelativeNamesLeavingOutLinksOutOfItAndSpecialFiles) {
  write(folder / "day1/beach.txt", "sand");
  write(folder / "day1/evening/sunset.txt", "orange");
  write(folder / "notes.txt", "packed");
  write(dir / "private/secret.txt", "not for the phone");
  fs::create_symlink(dir / "private/secret.txt", folder / "outward");
  fs::create_symlink("notes.txt", folder / "inward");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  std::optional<fs::path> archive;
  {
    auto packed = packer.pack(folder);
    ASSERT_TRUE(packed.has_value()) << folderPackDescription(packed.error());
    archive = (*packed)->archive();
    EXPECT_EQ(archive->parent_path(), temporary);
    EXPECT_EQ((*packed)->offeredName(), "Holiday Photos.zip");
    EXPECT_EQ(testing::zipListing(*archive), (std::map<std::string, std::string>{
                                                 {"Holiday Photos/", ""},
                                                 {"Holiday Photos/day1/", ""},
                                                 {"Holiday Photos/day1/beach.txt", "sand"},
                                                 {"Holiday Photos/day1/evening/", ""},
                                                 {"Holiday Photos/day1/evening/sunset.txt", "orange"},
                                                 {"Holiday Photos/inward", "packed"},
                                                 {"Holiday Photos/notes.txt", "packed"},
                                             }));
  }
  EXPECT_FALSE(fs::exists(*archive)) << "the archive goes with the packed folder";
}

TEST_F(FolderPackerTest, BadFoldersAreTypedErrorsThatLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> prepare;         // before packing
    std::function<void()> whilePacking;    // after the folder was read, before it is written
    std::function<std::any()> conditions;  // held during the packing
    FolderPackError error;
  };
  const std::string big = randomText(1 << 20);
  const Case cases[] = {
      {"nested deeper than the limit",
       [&] {
         fs::path deep = folder;
         for (int i = 0; i <= FolderPacker::kMaxDepth; ++i) deep /= "d";
         write(deep / "bottom.txt", "x");
       },
       {}, {}, FolderPackError::tooLarge},
      {"more content than the limit (a sparse file)",
       [&] {
         write(folder / "disk.img", "");
         fs::resize_file(folder / "disk.img", FolderPacker::kMaxContentBytes + 1);
       },
       {}, {}, FolderPackError::tooLarge},
      {"a file replaced while packed", [&] { write(folder / "a.txt", "first"); },
       [&] {
         write(dir / "other.txt", "other");
         fs::rename(dir / "other.txt", folder / "a.txt");
       },
       {}, FolderPackError::changed},
      {"a file grown while packed", [&] { write(folder / "a.txt", "short"); },
       [&] { std::ofstream(folder / "a.txt", std::ios::app) << " and longer"; }, {}, FolderPackError::changed},
      {"a file removed while packed", [&] { write(folder / "a.txt", "gone soon"); },
       [&] { fs::remove(folder / "a.txt"); }, {}, FolderPackError::changed},
      {"an unreadable file",
       [&] {
         write(folder / "ok.txt", "fine");
         write(folder / "locked.txt", "no");
         fs::permissions(folder / "locked.txt", fs::perms::none);
       },
       {}, [] { return std::any(std::make_shared<WithoutReadOverride>()); }, FolderPackError::unreadable},
      {"an unreadable subfolder",
       [&] {
         write(folder / "inner/x.txt", "no");
         fs::permissions(folder / "inner", fs::perms::none);
       },
       {}, [] { return std::any(std::make_shared<WithoutReadOverride>()); }, FolderPackError::unreadable},
      {"a full disk", [&] { write(folder / "noise.bin", big); }, {},
       [] { return std::any(std::make_shared<FileSizeLimit>(64 * 1024)); }, FolderPackError::diskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    c.prepare();
    packer.beforeWriting = c.whilePacking;
    std::expected<std::shared_ptr<PackedFolder>, FolderPackError> packed = std::unexpected(FolderPackError::failed);
    {
      const std::any held = c.conditions ? c.conditions() : std::any();
      packed = packer.pack(folder);
    }
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(folderPackDescription(packed.error()), folderPackDescription(c.error));
    EXPECT_EQ(leftInTemporary(), std::vector<std::string>{});
    // Put back what the case took away, so that the folder can go.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ignored;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace tavrel
