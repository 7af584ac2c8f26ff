// The log files that go with a support mail: gathered, bounded in size and staged.

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/clock.h"
#include "base/executor.h"
#include "core/design/tavrel_support.h"
#include "core/logging/session_log_folders.h"
#include "core/logging/session_log_recorder.h"
#include "platform/storage/file_info.h"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// The earliest date there is (0001-01-01 UTC), for a log whose start cannot be known: it
// sorts after every other.
constexpr double kSupportDistantPast = -63'114'076'800.0;

// Answers `done` once: with the value given, or with the fallback when dropped unanswered (a
// recorder that went away with the request still queued), so that a gathering always ends.
template <class T>
class SupportAnswerOnce {
 public:
  SupportAnswerOnce(std::move_only_function<void(T)> done, T fallback)
      : done_(std::move(done)), fallback_(std::move(fallback)) {}
  SupportAnswerOnce(SupportAnswerOnce&& other) noexcept
      : done_(std::exchange(other.done_, nullptr)), fallback_(std::move(other.fallback_)) {}
  SupportAnswerOnce(const SupportAnswerOnce&) = delete;
  SupportAnswerOnce& operator=(const SupportAnswerOnce&) = delete;
  SupportAnswerOnce& operator=(SupportAnswerOnce&&) = delete;
  ~SupportAnswerOnce() {
    if (done_) std::exchange(done_, nullptr)(std::move(fallback_));
  }
  void operator()(T value) {
    if (done_) std::exchange(done_, nullptr)(std::move(value));
  }

 private:
  std::move_only_function<void(T)> done_;
  T fallback_;
};

TavrelSupport::LogEnvironment supportWithStandardParts(TavrelSupport::LogEnvironment environment) {
  TAVREL_CHECK(environment.mainActor && environment.background, "TavrelSupport needs the main actor and a queue");
  if (!environment.sessionMarker) environment.sessionMarker = [] { return DiagnosticsLogExporter::sessionMarker(); };
  if (!environment.exportRun) {
    environment.exportRun = [](std::string_view appLabel, std::string_view deviceLabel) {
      return DiagnosticsLogExporter::exportLogs(appLabel, deviceLabel, std::nullopt);
    };
  }
  if (!environment.prepare) {
    environment.prepare = [](const std::vector<TavrelSupport::File>& files) { return SupportAttachments::prepare(files); };
  }
  if (!environment.now) environment.now = [] { return Clock::system().wallNow(); };
  return environment;
}

std::optional<double> supportModificationDate(const fs::path& file) {
  if (const auto info = FileInfo::of(file)) return info->modified() - kReferenceDateOffset;
  return std::nullopt;
}

std::optional<std::int64_t> supportFileSize(const fs::path& file) {
  if (const auto info = FileInfo::of(file)) return static_cast<std::int64_t>(info->size);
  return std::nullopt;
}

std::vector<std::optional<std::int64_t>> supportSizesOf(const std::vector<TavrelSupport::File>& files) {
  std::vector<std::optional<std::int64_t>> sizes;
  for (const auto& file : files) sizes.push_back(supportFileSize(file.url));
  return sizes;
}

// The two halves of a gathering: the base (own provider or run export) and the extra files.
struct SupportGatherState {
  TavrelSupport::LogEnvironment environment;
  std::optional<TavrelSupport::Gathered> base;
  std::optional<std::vector<TavrelSupport::File>> extra;
  std::move_only_function<void(std::vector<fs::path>, std::optional<std::string>)> done;

  void finishWhenBoth() {
    if (!base || !extra || !done) return;
    std::vector<TavrelSupport::File> joined = std::move(base->files);
    joined.insert(joined.end(), std::make_move_iterator(extra->begin()), std::make_move_iterator(extra->end()));
    auto failure = std::move(base->failure);
    auto answer = std::exchange(done, nullptr);
    environment.background->post([prepare = environment.prepare, joined = std::move(joined),
                                  main = environment.mainActor->weak(), failure = std::move(failure),
                                  answer = std::move(answer)]() mutable {
      auto urls = prepare(joined);
      main.post([urls = std::move(urls), failure = std::move(failure), answer = std::move(answer)]() mutable {
        answer(std::move(urls), std::move(failure));
      });
    });
  }
};

}  // namespace

std::string TavrelSupport::runExportFailure(const DiagnosticsLogExporter::ExportError& error) {
  return "Couldn’t read the log (" + error.description() + "). You can still send this without it.";
}

std::size_t TavrelSupport::keptWithinBudget(const std::vector<std::optional<std::int64_t>>& retainedSizes,
                                            const std::vector<std::optional<std::int64_t>>& runSizes) {
  std::int64_t remaining = retainedLogBudget;
  for (const auto& size : runSizes) remaining -= size.value_or(0);
  std::size_t kept = 0;
  for (const auto& size : retainedSizes) {
    if (size) {
      if (remaining < *size) break;
      remaining -= *size;
    } else if (remaining < 0) {
      break;
    }
    ++kept;
  }
  return kept;
}

TavrelSupport::File TavrelSupport::sessionFile(const fs::path& url, const Origin& origin, double now) {
  double start = now;
  if (auto stamped = SessionLogFolders::startDate(url.filename().string())) {
    start = *stamped;
  } else if (auto modified = supportModificationDate(url)) {
    start = *modified;
  }
  return File{url, origin, SupportAttachments::Content::session, start, std::nullopt};
}

void TavrelSupport::currentRunLog(const LogEnvironment& given, std::string appLabel, std::string deviceLabel,
                                  Origin origin, std::move_only_function<void(Gathered)> done) {
  const LogEnvironment environment = supportWithStandardParts(given);
  requireOn(*environment.mainActor);
  const double marker = environment.sessionMarker();
  environment.background->post([exportRun = environment.exportRun, main = environment.mainActor->weak(),
                                appLabel = std::move(appLabel), deviceLabel = std::move(deviceLabel),
                                origin = std::move(origin), marker, done = std::move(done)]() mutable {
    auto exported = exportRun(appLabel, deviceLabel);
    Gathered gathered;
    if (exported) {
      gathered.files.push_back(File{*exported, std::move(origin), SupportAttachments::Content::run, marker, std::nullopt});
    } else {
      gathered.failure = runExportFailure(exported.error());
    }
    main.post([gathered = std::move(gathered), done = std::move(done)]() mutable { done(std::move(gathered)); });
  });
}

void TavrelSupport::retainedLogs(const LogEnvironment& given, std::shared_ptr<SessionLogRecorder> recorder,
                                 std::string appLabel, std::string deviceLabel, Origin origin,
                                 std::move_only_function<void(Gathered)> done) {
  const LogEnvironment environment = supportWithStandardParts(given);
  requireOn(*environment.mainActor);
  struct Stored {
    std::vector<fs::path> sessionLogs;
    std::optional<fs::path> previousRun;
  };
  // Back on the main actor with the recorder's files: describe, sort, add the run export and
  // keep what fits.
  auto withStored = [environment, appLabel = std::move(appLabel), deviceLabel = std::move(deviceLabel), origin,
                     done = std::move(done)](Stored stored) mutable {
    const double now = environment.now();
    std::vector<File> retained;
    for (const auto& url : stored.sessionLogs) retained.push_back(sessionFile(url, origin, now));
    if (stored.previousRun) {
      const auto& url = *stored.previousRun;
      const double start = SessionLogFolders::startDate(url.filename().string())
                               .or_else([&] { return supportModificationDate(url); })
                               .value_or(kSupportDistantPast);
      retained.push_back(File{url, origin, SupportAttachments::Content::run, start, std::nullopt});
      std::ranges::stable_sort(retained, std::greater<>(), [](const File& file) {
        return supportModificationDate(file.url).value_or(kSupportDistantPast);
      });
    }
    currentRunLog(environment, appLabel, deviceLabel, origin,
                  [retained = std::move(retained), done = std::move(done)](Gathered run) mutable {
                    const std::size_t kept = keptWithinBudget(supportSizesOf(retained), supportSizesOf(run.files));
                    retained.resize(kept);
                    retained.insert(retained.end(), std::make_move_iterator(run.files.begin()),
                                    std::make_move_iterator(run.files.end()));
                    done(Gathered{std::move(retained), std::move(run.failure)});
                  });
  };
  if (!recorder) {
    withStored({});
    return;
  }
  SupportAnswerOnce<Stored> answer(
      [main = environment.mainActor->weak(), withStored = std::move(withStored)](Stored stored) mutable {
        main.post([withStored = std::move(withStored), stored = std::move(stored)]() mutable {
          withStored(std::move(stored));
        });
      },
      Stored{});
  // The recorder answers on its own queue, where its previous run may be read.
  std::weak_ptr<SessionLogRecorder> weak = recorder;
  recorder->retainedLogs([weak, answer = std::move(answer)](std::vector<fs::path> files) mutable {
    const auto self = weak.lock();
    answer(Stored{std::move(files), self ? self->previousRun() : std::nullopt});
  });
}

void TavrelSupport::currentSessionLog(const LogEnvironment& given, std::shared_ptr<SessionLogRecorder> recorder,
                                      std::string appLabel, std::string deviceLabel, Origin origin,
                                      std::move_only_function<void(Gathered)> done) {
  const LogEnvironment environment = supportWithStandardParts(given);
  requireOn(*environment.mainActor);
  auto withLive = [environment, appLabel = std::move(appLabel), deviceLabel = std::move(deviceLabel), origin,
                   done = std::move(done)](std::optional<fs::path> live) mutable {
    if (live) {
      done(Gathered{{sessionFile(*live, origin, environment.now())}, std::nullopt});
      return;
    }
    currentRunLog(environment, std::move(appLabel), std::move(deviceLabel), std::move(origin), std::move(done));
  };
  if (!recorder) {
    withLive(std::nullopt);
    return;
  }
  SupportAnswerOnce<std::optional<fs::path>> answer(
      [main = environment.mainActor->weak(), withLive = std::move(withLive)](std::optional<fs::path> live) mutable {
        main.post([withLive = std::move(withLive), live = std::move(live)]() mutable { withLive(std::move(live)); });
      },
      std::nullopt);
  recorder->currentSessionLog([answer = std::move(answer)](std::optional<fs::path> live) mutable {
    answer(std::move(live));
  });
}

void TavrelSupport::gatherAttachments(const LogEnvironment& given, std::string appLabel, std::string deviceLabel,
                                      Origin origin, OwnProvider own, AdditionalProvider additional,
                                      std::move_only_function<void(std::vector<fs::path>, std::optional<std::string>)> done) {
  const LogEnvironment environment = supportWithStandardParts(given);
  requireOn(*environment.mainActor);
  auto state = std::make_shared<SupportGatherState>();
  state->environment = environment;
  state->done = std::move(done);
  auto baseDone = [state](Gathered gathered) {
    state->base = std::move(gathered);
    state->finishWhenBoth();
  };
  if (own) {
    own(std::move(baseDone));
  } else {
    currentRunLog(environment, std::move(appLabel), std::move(deviceLabel), std::move(origin), std::move(baseDone));
  }
  if (additional) {
    additional([state](std::vector<File> files) {
      state->extra = std::move(files);
      state->finishWhenBoth();
    });
  } else {
    state->extra.emplace();
    state->finishWhenBoth();
  }
}

}  // namespace tavrel
