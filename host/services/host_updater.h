#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/tracked.h"
#include "platform/http/https_poster.h"

namespace tavrel {

class UserDefaults;

// Update checks against a release feed. Programs here are installed and updated by the package
// manager, so a found update is told, never installed: a check the user starts answers in the
// panel, and a scheduled check that finds a newer release remembers its version (across
// launches) so that the windows can remind of it gently, once per version in the log. The feed is
// a small JSON object {"version": "1.4.0", "page": "https://..."} at an address that is a setting.
// Main actor only.
class HostUpdater : public std::enable_shared_from_this<HostUpdater> {
 public:
  // Settings: the feed's address, the automatic-check switch, the last check's date, and the version of a release
  // found by a scheduled check that is newer than this program.
  static constexpr std::string_view kFeedURLKey = "updateFeedURL";
  static constexpr std::string_view kAutomaticChecksKey = "automaticUpdateChecks";
  static constexpr std::string_view kLastCheckKey = "lastUpdateCheckDate";
  static constexpr std::string_view kWaitingVersionKey = "updateWaitingVersion";
  static constexpr double kCheckInterval = 24 * 60 * 60;
  // The first scheduled check waits this long after launch, so that it never slows the start.
  static constexpr double kFirstCheckDelay = 60;
  static constexpr double kFetchSeconds = 20;

  enum class FeedError : std::uint8_t { refused, timedOut, certificate, badStatus, tooLarge, malformed };
  static std::string describe(FeedError error);

  struct Release {
    std::string version;
    std::string page;
    bool operator==(const Release&) const = default;
  };

  struct Environment {
    Executor* mainActor = nullptr;
    UserDefaults* defaults = nullptr;
    std::shared_ptr<HttpsPoster> fetcher;
    std::string feedURL;              // empty: no feed
    std::string trustedCertificates;  // a PEM file; empty: the system's
    std::string currentVersion;
    std::function<double()> wallNow;  // seconds since 2001-01-01
    std::function<void(const std::string&)> log;
    double fetchSeconds = kFetchSeconds;
  };

  static std::shared_ptr<HostUpdater> make(Environment environment);
  explicit HostUpdater(Environment environment);

  // Launch: reads the settings, logs the start line and schedules the automatic checks.
  void start();
  const Tracked<bool>& automaticChecksEnabled() const { return automaticChecksEnabled_; }
  void setAutomaticChecks(bool on);
  // A check the user asked for; nothing while one is under way.
  void checkForUpdates();
  // The version of a newer release a scheduled check found; none when there is none.
  const Tracked<std::optional<std::string>>& updateWaiting() const { return updateWaiting_; }
  // A check is under way: the panel's Updates button waits.
  const Tracked<bool>& sessionInProgress() const { return sessionInProgress_; }
  // What the last check the user asked for found, in words.
  const Tracked<std::optional<std::string>>& userCheckOutcome() const { return userCheckOutcome_; }

  static std::expected<Release, FeedError> parseFeed(const HttpsPostResult& result);
  // Dotted numbers compared numerically ("1.10" after "1.9"); text after a '-' ignored.
  static bool isNewer(std::string_view candidate, std::string_view current);

 private:
  void scheduleCheck(double seconds);
  void check(bool userStarted);
  void checked(bool userStarted, const std::expected<Release, FeedError>& release);
  void emit(const std::string& line) const;

  Environment env_;
  Tracked<bool> automaticChecksEnabled_{true};
  Tracked<std::optional<std::string>> updateWaiting_;
  Tracked<bool> sessionInProgress_{false};
  Tracked<std::optional<std::string>> userCheckOutcome_;
  TimerHandle scheduled_;
};

}  // namespace tavrel
