#include "core/models/file_drop_outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/manual_scheduler.h"
#include "core/models/tavrel_shared_container.h"
#include "platform/storage/storage_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_listing.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `root` with its content ("<dir>" for folders, "-> target" for links).
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name] = "<dir>";
    } else if (it->is_regular_file()) {
      tree[name] = fileText(it->path());
    } else {
      tree[name] = "<special>";
    }
  }
  return tree;
}

bool unzipAccepts(const fs::path& archive) {
  const std::string command = "unzip -tqq '" + archive.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool isUuidName(const std::string& name, std::string_view extension) {
  if (!name.ends_with(extension)) return false;
  const std::string stem = name.substr(0, name.size() - extension.size());
  auto id = Uuid::parse(stem);
  return id && id->uuidString() == stem;
}

void blockAppGroup() {
  const fs::path blocked = StoragePaths::groupContainer("group.quolm.Tavrel");
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
}

FileDropBatch sampleBatch() {
  FileDropBatch batch;
  batch.batchID = uuid("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
  batch.targetEndpointID = "8f2a/endpoint";
  batch.targetDisplayName = "Anna’s Studio";
  batch.origin = FileDropOrigin::macRow;
  batch.createdAt = 739000000.5;
  batch.items = {
      {uuid("11111111-2222-4333-8444-555555555555"), "report.pdf", 1234, "com.adobe.pdf",
       "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},
      {uuid("66666666-7777-4888-9999-AAAAAAAAAAAA"), "Photos.zip", 0, std::nullopt,
       "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF.zip"},
  };
  return batch;
}

TEST(FileDropOutbox, ManifestIsCompactJsonInFieldOrder) {
  testing::ScopedTavrelHome home;
  const FileDropBatch batch = sampleBatch();
  auto folder = FileDropOutbox::makeBatchDirectory(batch.batchID);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, *TavrelSharedContainer::outboxURL() / "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  ASSERT_TRUE(FileDropOutbox::commit(batch).has_value());

  EXPECT_EQ(fileText(*folder / "manifest.json"),
            R"({"batchID":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","targetEndpointID":"8f2a/endpoint",)"
            R"("targetDisplayName":"Anna’s Studio","origin":"macRow","createdAt":739000000.5,"items":[)"
            R"({"transferID":"11111111-2222-4333-8444-555555555555","fileName":"report.pdf","byteCount":1234,)"
            R"("typeIdentifier":"com.adobe.pdf","payloadFileName":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},)"
            R"({"transferID":"66666666-7777-4888-9999-AAAAAAAAAAAA","fileName":"Photos.zip","byteCount":0,)"
            R"("payloadFileName":"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF.zip"}]})");
  EXPECT_EQ(FileDropOutbox::pendingBatches(), std::vector<FileDropBatch>{batch});
  EXPECT_EQ(batch.totalBytes(), 1234);
}

TEST(FileDropOutbox, OnlyBatchesWithAReadableManifestArePending) {
  testing::ScopedTavrelHome home;
  const std::string item =
      R"({"transferID":"11111111-2222-4333-8444-555555555555","fileName":"a","byteCount":1,"payloadFileName":"p"})";
  const std::string head = R"({"batchID":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","targetEndpointID":"e",)"
                           R"("targetDisplayName":"d","createdAt":1,)";
  struct Case {
    const char* label;
    std::optional<std::string> manifest;  // nullopt: the folder has none
    std::optional<FileDropOrigin> pendingWithOrigin;
  };
  const Case cases[] = {
      {"origin this build does not know", head + R"("origin":"somewhereElse","items":[)" + item + "]}",
       FileDropOrigin::shareExtension},
      {"every origin name", head + R"("origin":"dragAndDrop","items":[)" + item + "]}", FileDropOrigin::dragAndDrop},
      {"no manifest", std::nullopt, std::nullopt},
      {"no items key", head + R"("origin":"macRow"})", std::nullopt},
      {"origin that is no text", head + R"("origin":2,"items":[]})", std::nullopt},
      {"an item without its file name",
       head + R"("origin":"macRow","items":[{"transferID":"11111111-2222-4333-8444-555555555555",)"
              R"("byteCount":1,"payloadFileName":"p"}]})",
       std::nullopt},
      {"torn text", head, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = *TavrelSharedContainer::outboxURL() / "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.manifest) writeFile(folder / "manifest.json", *c.manifest);
    const auto pending = FileDropOutbox::pendingBatches();
    if (!c.pendingWithOrigin) {
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].origin, *c.pendingWithOrigin);
    EXPECT_EQ(pending[0].items.at(0).typeIdentifier, std::nullopt);
  }
}

TEST(FileDropOutbox, PendingBatchesAreOldestFirstAndFoundByIDAndRemoved) {
  testing::ScopedTavrelHome home;
  std::vector<FileDropBatch> batches;
  for (double hour : {10.0, 9.0, 11.0}) {
    FileDropBatch batch = sampleBatch();
    batch.batchID = Uuid{};
    batch.batchID.bytes[0] = static_cast<std::uint8_t>(hour);
    batch.createdAt = 739000000 + hour * 3600;
    ASSERT_TRUE(FileDropOutbox::makeBatchDirectory(batch.batchID).has_value());
    ASSERT_TRUE(FileDropOutbox::commit(batch).has_value());
    batches.push_back(batch);
  }
  EXPECT_EQ(FileDropOutbox::pendingBatches(), (std::vector<FileDropBatch>{batches[1], batches[0], batches[2]}));

  const FileDropBatch& ten = batches[0];
  EXPECT_EQ(FileDropOutbox::batch(ten.batchID), ten);
  const auto payload = FileDropOutbox::payloadURL(ten, ten.items[1]);
  EXPECT_EQ(payload, *FileDropOutbox::batchDirectory(ten.batchID) / "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF.zip");

  FileDropOutbox::remove(ten.batchID);
  EXPECT_FALSE(fs::exists(*FileDropOutbox::batchDirectory(ten.batchID)));
  EXPECT_EQ(FileDropOutbox::batch(ten.batchID), std::nullopt);
  EXPECT_EQ(FileDropOutbox::pendingBatches().size(), 2u);
}

TEST(FileDropOutbox, CommitNeedsTheBatchFolderAndPayloadNamesStayInIt) {
  testing::ScopedTavrelHome home;
  FileDropBatch batch = sampleBatch();
  auto failed = FileDropOutbox::commit(batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), FileDropOutboxFailure(std::error_code(ENOENT, std::generic_category())));

  // A manifest is written by any process of the group: its payload names are not trusted.
  for (const char* hostile : {"../../secret", "..", ".", "", "a/b"}) {
    SCOPED_TRACE(hostile);
    FileDropItem item = batch.items[0];
    item.payloadFileName = hostile;
    EXPECT_EQ(FileDropOutbox::payloadURL(batch, item), std::nullopt);
  }
}

TEST(FileDropOutbox, StagingAFileCopiesItUnderAFreshName) {
  testing::ScopedTavrelHome home;
  testing::TempDir source;
  writeFile(source / "Quarterly: report.pdf", "%PDF-1.7 content");
  const fs::path folder = *FileDropOutbox::makeBatchDirectory(Uuid{});

  auto item = FileDropOutbox::stage(source / "Quarterly: report.pdf", folder);
  ASSERT_TRUE(item.has_value()) << item.error().description();
  EXPECT_EQ(item->fileName, "Quarterly report.pdf");
  EXPECT_TRUE(isUuidName(item->payloadFileName, "")) << item->payloadFileName;
  EXPECT_EQ(item->byteCount, 16);
  EXPECT_EQ(item->typeIdentifier, std::nullopt);
  EXPECT_EQ(fileText(folder / item->payloadFileName), "%PDF-1.7 content");
  EXPECT_TRUE(fs::exists(source / "Quarterly: report.pdf"));

  auto missing = FileDropOutbox::stage(source / "gone.txt", folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), FileDropOutboxFailure(std::error_code(ENOENT, std::generic_category())));
}

TEST(FileDropOutbox, StagingAFolderLeavesOneArchive) {
  testing::ScopedTavrelHome home;
  testing::TempDir source;
  writeFile(source / "Photos" / "a.jpg", "jpeg a");
  writeFile(source / "Photos" / "trip" / "b.jpg", "jpeg b");
  testing::TempDir outside;
  writeFile(outside / "private.txt", "not for the archive");
  fs::create_symlink(outside / "private.txt", source / "Photos" / "escape");
  fs::create_symlink("../../outside", source / "Photos" / "trip" / "climb");
  ASSERT_EQ(::mkfifo((source / "Photos" / "pipe").c_str(), 0600), 0);
  const fs::path folder = *FileDropOutbox::makeBatchDirectory(Uuid{});

  auto item = FileDropOutbox::stage(source / "Photos", folder);
  ASSERT_TRUE(item.has_value()) << item.error().description();
  EXPECT_EQ(item->fileName, "Photos.zip");
  EXPECT_TRUE(isUuidName(item->payloadFileName, ".zip")) << item->payloadFileName;
  EXPECT_EQ(treeOf(folder).size(), 1u) << "only the archive is left in the batch folder";
  EXPECT_EQ(item->byteCount, static_cast<std::int64_t>(fs::file_size(folder / item->payloadFileName)));
  EXPECT_EQ(testing::zipListing(folder / item->payloadFileName),
            (std::map<std::string, std::string>{
                {"Photos/", ""}, {"Photos/a.jpg", "jpeg a"}, {"Photos/trip/", ""}, {"Photos/trip/b.jpg", "jpeg b"}}));
}

// A provider that hands over a temporary copy of `content` the way the platform does: on its
// own thread, with the file gone as soon as the callback returns.
class FakeProvider : public FileDropItemProvider {
 public:
  enum class Answer { file, folder, nothing, error, dropped };
  FakeProvider(Answer answer, std::optional<std::string> suggested)
      : answer_(answer), suggested_(std::move(suggested)) {}
  ~FakeProvider() override {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> suggestedName() const override { return suggested_; }
  void loadFileRepresentation(std::string_view typeIdentifier, FileCallback done) override {
    requested_ = std::string(typeIdentifier);
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      const fs::path file = temporary_ / (answer_ == Answer::folder ? "Shared Folder" : "provider-temp.bin");
      switch (answer_) {
        case Answer::file: writeFile(file, "provided bytes"); done(file, std::nullopt); break;
        case Answer::folder: writeFile(file / "inner.txt", "inner"); done(file, std::nullopt); break;
        case Answer::nothing: done(std::nullopt, std::nullopt); break;
        case Answer::error: done(std::nullopt, std::make_error_code(std::errc::permission_denied)); break;
        case Answer::dropped: { auto gone = std::move(done); } break;
      }
      fs::remove_all(file);
    });
  }
  void join() { thread_.join(); }
  const std::string& requested() const { return requested_; }

 private:
  Answer answer_;
  std::optional<std::string> suggested_;
  testing::TempDir temporary_;
  std::string requested_;
  std::thread thread_;
};

TEST(FileDropOutbox, StagingFromAProviderWorksInsideItsCallback) {
  using Answer = FakeProvider::Answer;
  const auto noFile = FileDropOutboxFailure(FileDropOutboxError::noFileRepresentation);
  struct Case {
    const char* label;
    Answer answer;
    std::optional<std::string> suggested;
    std::optional<std::string> fileName;  // nullopt: fails with `failure`
    std::optional<FileDropOutboxFailure> failure;
    const char* archivedFile = nullptr;  // for a folder: its one file's entry in the archive
  };
  const Case cases[] = {
      {"suggested name is cleaned", Answer::file, "../a:b", "ab", std::nullopt},
      {"no suggested name: the temporary file's name", Answer::file, std::nullopt, "provider-temp.bin", std::nullopt},
      {"a folder is zipped under its name", Answer::folder, "Album", "Album.zip", std::nullopt, "Album/inner.txt"},
      {"a hostile folder name cannot climb out of the archive", Answer::folder, "../../.Album", "Album.zip",
       std::nullopt, "Album/inner.txt"},
      {"neither file nor error", Answer::nothing, "x", std::nullopt, noFile},
      {"callback dropped unanswered", Answer::dropped, "x", std::nullopt, noFile},
      {"provider error passes on", Answer::error, "x", std::nullopt,
       FileDropOutboxFailure(std::make_error_code(std::errc::permission_denied))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedTavrelHome home;
    const fs::path folder = *FileDropOutbox::makeBatchDirectory(Uuid{});
    ManualScheduler scheduler;
    FakeProvider provider(c.answer, c.suggested);
    std::optional<FileDropOutbox::Result> result;
    spawn(scheduler, [&]() -> Task<void> { result = co_await FileDropOutbox::stage(provider, "public.data", folder); });
    scheduler.runUntilIdle();
    provider.join();
    scheduler.runUntilIdle();

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(provider.requested(), "public.data");
    if (!c.fileName) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(result->has_value()) << result->error().description();
    EXPECT_EQ((*result)->fileName, *c.fileName);
    EXPECT_EQ((*result)->typeIdentifier, "public.data");
    EXPECT_TRUE(fs::is_regular_file(folder / (*result)->payloadFileName)) << "copied before the file went away";
    EXPECT_EQ(treeOf(folder).size(), 1u);
    if (c.archivedFile) {
      EXPECT_EQ(testing::zipListing(folder / (*result)->payloadFileName).at(c.archivedFile), "inner");
    }
  }
  EXPECT_EQ(noFile.description(), "That item could not be read as a file.");
}

TEST(FileDropOutbox, SweepDeletesOnlyEntriesOlderThanTheLimit) {
  testing::ScopedTavrelHome home;
  struct FixedClock : Clock {
    double now = 0;
    double wallNow() const override { return now; }
    double monotonicNow() const override { return now; }
    double continuousNow() const override { return now; }
  } clock;
  const fs::path batchFolder = *FileDropOutbox::makeBatchDirectory(Uuid{});
  writeFile(batchFolder / "payload", "x");
  writeFile(*TavrelSharedContainer::outboxURL() / ".stray-file", "y");

  clock.now = Clock::system().wallNow() + 60;  // made a minute ago
  FileDropOutbox::sweepStale(3600, clock);
  EXPECT_TRUE(fs::exists(batchFolder));

  clock.now = Clock::system().wallNow() + 7200;  // made two hours ago
  FileDropOutbox::sweepStale(3600, clock);
  EXPECT_FALSE(fs::exists(batchFolder));
  EXPECT_FALSE(fs::exists(*TavrelSharedContainer::outboxURL() / ".stray-file"));
  EXPECT_TRUE(fs::exists(*TavrelSharedContainer::outboxURL())) << "the Outbox folder itself stays";
}

TEST(FileDropOutbox, WithoutTheAppGroupNothingIsWrittenOrFound) {
  testing::ScopedTavrelHome home;
  blockAppGroup();
  const FileDropBatch batch = sampleBatch();
  const auto noAppGroup = FileDropOutboxFailure(FileDropOutboxError::noAppGroup);

  EXPECT_EQ(FileDropOutbox::batchDirectory(batch.batchID), std::nullopt);
  EXPECT_EQ(FileDropOutbox::makeBatchDirectory(batch.batchID), std::unexpected(noAppGroup));
  EXPECT_EQ(FileDropOutbox::commit(batch), std::unexpected(noAppGroup));
  EXPECT_EQ(FileDropOutbox::payloadURL(batch, batch.items[0]), std::nullopt);
  EXPECT_TRUE(FileDropOutbox::pendingBatches().empty());
  EXPECT_EQ(FileDropOutbox::batch(batch.batchID), std::nullopt);
  FileDropOutbox::remove(batch.batchID);
  FileDropOutbox::sweepStale(0);
  EXPECT_EQ(noAppGroup.description(), "Tavrel could not reach its shared storage.");
}

TEST(FileDropOutbox, ZipDirectoryPacksTheTreeAndNothingOutsideIt) {
  testing::TempDir work;
  const fs::path source = work / "Project";
  writeFile(source / "readme.txt", "hello");
  writeFile(source / "empty.bin", "");
  writeFile(source / "src" / "main.cpp", std::string(3000, 'x') + "end");
  fs::create_directories(source / "nothing here");
  writeFile(work / "outside" / "secret.txt", "outside the folder");
  fs::create_symlink(work / "outside" / "secret.txt", source / "absolute-link");
  fs::create_symlink("../outside/secret.txt", source / "relative-escape");
  fs::create_symlink("../../outside", source / "src" / "dir-escape");
  fs::create_symlink("src/main.cpp", source / "inside-link");
  fs::create_symlink("src", source / "inside-dir-link");
  fs::create_symlink("missing", source / "dangling");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  ::chmod((source / "readme.txt").c_str(), 0751);
  const auto before = treeOf(source);
  const fs::path target = work / "archives";
  fs::create_directories(target);

  auto archive = FileDropOutbox::zipDirectory(source, target);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();

  EXPECT_EQ(archive->parent_path(), target);
  EXPECT_TRUE(isUuidName(archive->filename().string(), ".zip")) << *archive;
  EXPECT_EQ(treeOf(target).size(), 1u) << "exactly one new file";
  EXPECT_EQ(treeOf(source), before) << "the source is left as it was";
  const std::string big = std::string(3000, 'x') + "end";
  EXPECT_EQ(testing::zipListing(*archive), (std::map<std::string, std::string>{{"Project/", ""},
                                                                          {"Project/empty.bin", ""},
                                                                          {"Project/inside-link", big},
                                                                          {"Project/nothing here/", ""},
                                                                          {"Project/readme.txt", "hello"},
                                                                          {"Project/src/", ""},
                                                                          {"Project/src/main.cpp", big}}));
  if (::access("/usr/bin/unzip", X_OK) == 0) {
    EXPECT_TRUE(unzipAccepts(*archive));
    testing::TempDir unpacked;
    const std::string command = "cd '" + unpacked.path().string() + "' && unzip -qq '" + archive->string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    struct stat info {};
    ASSERT_EQ(::stat((unpacked / "Project" / "readme.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0751u) << "permissions travel";
  }
}

TEST(FileDropOutbox, ZipDirectoryFailuresLeaveNothingBehind) {
  testing::TempDir work;
  writeFile(work / "Folder" / "a.txt", "a");

  auto missingTarget = FileDropOutbox::zipDirectory(work / "Folder", work / "no-such-folder");
  ASSERT_FALSE(missingTarget.has_value());
  EXPECT_EQ(missingTarget.error(), std::error_code(ENOENT, std::generic_category()));

  auto missingSource = FileDropOutbox::zipDirectory(work / "Nope", work.path());
  ASSERT_FALSE(missingSource.has_value());
  EXPECT_EQ(missingSource.error(), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(treeOf(work.path()), (std::map<std::string, std::string>{{"Folder", "<dir>"}, {"Folder/a.txt", "a"}}));

  // A trailing separator still names the folder.
  auto trailing = FileDropOutbox::zipDirectory(work.path().string() + "/Folder/", work.path());
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(testing::zipListing(*trailing), (std::map<std::string, std::string>{{"Folder/", ""}, {"Folder/a.txt", "a"}}));
}

}  // namespace
}  // namespace tavrel
