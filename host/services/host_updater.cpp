#include "host/services/host_updater.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/check.h"
#include "platform/storage/user_defaults.h"

namespace tavrel {

namespace {

std::vector<std::uint64_t> versionNumbers(std::string_view version) {
  version = version.substr(0, version.find('-'));
  std::vector<std::uint64_t> numbers;
  while (!version.empty()) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    std::uint64_t number = 0;
    std::from_chars(part.data(), part.data() + part.size(), number);
    numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
  return numbers;
}

bool isVersionText(const std::string& text) {
  return !text.empty() && text.size() <= 32 && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
}

}  // namespace

std::string HostUpdater::describe(FeedError error) {
  switch (error) {
    case FeedError::refused: return "the release feed could not be reached";
    case FeedError::timedOut: return "the release feed did not answer in time";
    case FeedError::certificate: return "the release feed's certificate is not trusted";
    case FeedError::badStatus: return "the release feed answered with an error";
    case FeedError::tooLarge: return "the release feed's answer is too large";
    case FeedError::malformed: return "the release feed's answer is not a release";
  }
  return "the release feed failed";
}

std::shared_ptr<HostUpdater> HostUpdater::make(Environment environment) {
  return std::make_shared<HostUpdater>(std::move(environment));
}

HostUpdater::HostUpdater(Environment environment) : env_(std::move(environment)) {}

void HostUpdater::emit(const std::string& line) const {
  if (env_.log) env_.log(line);
}

void HostUpdater::start() {
  requireOn(*env_.mainActor);
  automaticChecksEnabled_.set(env_.defaults->boolValue(kAutomaticChecksKey).value_or(true));
  // A release found earlier stays waiting until this program is that release or newer.
  if (auto waiting = env_.defaults->stringValue(kWaitingVersionKey)) {
    if (isNewer(*waiting, env_.currentVersion)) {
      updateWaiting_.set(waiting);
    } else {
      (void)env_.defaults->remove(kWaitingVersionKey);
    }
  }
  emit("TavrelMac:updater started feed=" + (env_.feedURL.empty() ? std::string("none") : env_.feedURL) +
       " auto=" + (automaticChecksEnabled_.get() ? "true" : "false"));
  if (!automaticChecksEnabled_.get()) return;
  const double last = env_.defaults->dateValue(kLastCheckKey).value_or(0);
  scheduleCheck(std::max(kFirstCheckDelay, last + kCheckInterval - env_.wallNow()));
}

void HostUpdater::setAutomaticChecks(bool on) {
  requireOn(*env_.mainActor);
  if (automaticChecksEnabled_.get() == on) return;
  (void)env_.defaults->setBool(kAutomaticChecksKey, on);
  automaticChecksEnabled_.set(on);
  emit(std::string("TavrelMac:updater automatic checks ") + (on ? "on" : "off"));
  if (on) {
    scheduleCheck(kFirstCheckDelay);
  } else {
    scheduled_.cancel();
  }
}

void HostUpdater::checkForUpdates() {
  requireOn(*env_.mainActor);
  emit("TavrelMac:updater check requested");
  check(true);
}

void HostUpdater::scheduleCheck(double seconds) {
  scheduled_.cancel();
  scheduled_ = env_.mainActor->postAfter(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->check(false);
      if (self->automaticChecksEnabled_.get()) self->scheduleCheck(kCheckInterval);
    }
  });
}

void HostUpdater::check(bool userStarted) {
  if (sessionInProgress_.get()) return;
  if (env_.feedURL.empty() || !env_.fetcher) {
    if (userStarted) userCheckOutcome_.set("No release feed is set up.");
    return;
  }
  sessionInProgress_.set(true);
  HttpsPostRequest request;
  request.url = env_.feedURL;
  request.method = HttpsPostRequest::Method::get;
  request.timeoutSeconds = env_.fetchSeconds;
  request.idleSeconds = env_.fetchSeconds;
  request.trustedCertificates = env_.trustedCertificates;
  env_.fetcher->post(std::move(request), [weak = weak_from_this(), main = env_.mainActor, userStarted](HttpsPostResult result) {
    main->post([weak, userStarted, result = std::move(result)] {
      if (auto self = weak.lock()) self->checked(userStarted, parseFeed(result));
    });
  });
}

void HostUpdater::checked(bool userStarted, const std::expected<Release, FeedError>& release) {
  sessionInProgress_.set(false);
  (void)env_.defaults->setDate(kLastCheckKey, env_.wallNow());
  if (!release) {
    emit("TavrelMac:updater check failed: " + describe(release.error()));
    if (userStarted) userCheckOutcome_.set("The update check failed: " + describe(release.error()) + ".");
    return;
  }
  const bool newer = isNewer(release->version, env_.currentVersion);
  if (userStarted) {
    userCheckOutcome_.set(newer ? "Tavrel " + release->version + " is available. Update it with your package manager."
                                : "Tavrel " + env_.currentVersion + " is the newest version.");
    emit("TavrelMac:updater check found version=" + release->version + (newer ? " (newer)" : " (not newer)"));
    return;
  }
  if (!newer || updateWaiting_.get() == release->version) return;
  updateWaiting_.set(release->version);
  (void)env_.defaults->setString(kWaitingVersionKey, release->version);
  emit("TavrelMac:updater scheduled update found version=" + release->version);
}

std::expected<HostUpdater::Release, HostUpdater::FeedError> HostUpdater::parseFeed(const HttpsPostResult& result) {
  using Failure = HttpsPostResult::Failure;
  if (result.error) {
    switch (result.failure) {
      case Failure::timedOut: return std::unexpected(FeedError::timedOut);
      case Failure::certificate: return std::unexpected(FeedError::certificate);
      case Failure::refused: return std::unexpected(FeedError::refused);
      case Failure::none:
      case Failure::other: break;
    }
    return std::unexpected(FeedError::malformed);
  }
  if (result.status != 200) return std::unexpected(FeedError::badStatus);
  if (result.truncated) return std::unexpected(FeedError::tooLarge);
  const auto json = nlohmann::json::parse(result.body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("version") || !json["version"].is_string())
    return std::unexpected(FeedError::malformed);
  Release release{json["version"].get<std::string>(), ""};
  if (!isVersionText(release.version)) return std::unexpected(FeedError::malformed);
  if (json.contains("page") && json["page"].is_string()) {
    const auto page = json["page"].get<std::string>();
    if (page.starts_with("https://") && page.size() <= 512) release.page = page;
  }
  return release;
}

bool HostUpdater::isNewer(std::string_view candidate, std::string_view current) {
  return versionNumbers(candidate) > versionNumbers(current);
}

}  // namespace tavrel
