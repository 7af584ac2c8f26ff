#include "host/ui/settings/host_devices_settings.h"

#include <cmath>
#include <ctime>

#include "base/clock.h"
#include "core/logging/tavrel_log_sink.h"
#include "core/models/tavrel_user_facing_error.h"

namespace tavrel {

namespace {

constexpr double kMinute = 60;
constexpr double kHour = 60 * kMinute;
constexpr double kDay = 24 * kHour;
constexpr double kWeek = 7 * kDay;
constexpr double kMonth = 30.44 * kDay;
constexpr double kYear = 365.25 * kDay;

std::string counted(long count, std::string_view unit) {
  return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s") + " ago";
}

std::tm localTime(double stamp) {
  const std::time_t unix = static_cast<std::time_t>(std::floor(stamp + kReferenceDateOffset));
  std::tm out{};
  localtime_r(&unix, &out);
  return out;
}

}  // namespace

std::string HostDevicesSettings::transportWord(HostSessionService::PeerTransport transport) {
  return transport == HostSessionService::PeerTransport::lan ? "Wi\u2011Fi" : "Remote";
}

std::string HostDevicesSettings::stateWord(const LiveSession& live) {
  if (live.isStreaming) return "Watching";
  if (live.isPaused) return "In background";
  return "Connecting\u2026";
}

std::string HostDevicesSettings::statusLine(const LiveSession& live) {
  return transportWord(live.transport) + " \u00b7 " + stateWord(live);
}

HostDevicesSettings::Disc HostDevicesSettings::disc(std::optional<ClientDeviceKind> kind, std::string_view name,
                                                    const std::optional<LiveSession>& live) {
  Disc disc{.symbol = std::string(clientDeviceSymbolName(kind, name))};
  if (live) {
    disc.tint = live->transport == HostSessionService::PeerTransport::lan ? Disc::Tint::wifi : Disc::Tint::remote;
    disc.fillOpacity = 0.18;
  }
  return disc;
}

std::string HostDevicesSettings::relativeDate(double stamp, double now) {
  const double elapsed = now - stamp;
  if (elapsed < kMinute) return "now";
  if (elapsed < kHour) return counted(static_cast<long>(elapsed / kMinute), "minute");
  if (elapsed < kDay) return counted(static_cast<long>(elapsed / kHour), "hour");
  const long days = static_cast<long>(elapsed / kDay);
  if (days == 1) return "yesterday";
  if (elapsed < kWeek) return counted(days, "day");
  const long weeks = static_cast<long>(elapsed / kWeek);
  if (elapsed < kMonth) return weeks == 1 ? "last week" : counted(weeks, "week");
  const long months = static_cast<long>(elapsed / kMonth);
  if (elapsed < kYear) return months == 1 ? "last month" : counted(months, "month");
  const long years = static_cast<long>(elapsed / kYear);
  return years == 1 ? "last year" : counted(years, "year");
}

std::string HostDevicesSettings::lastConnectedLine(double stamp, double now) {
  if (now - stamp < kMinute) return "Last connected just now";
  return "Last connected " + relativeDate(stamp, now);
}

std::string HostDevicesSettings::abbreviatedDate(double stamp, bool withTime) {
  const std::tm tm = localTime(stamp);
  char text[64];
  std::strftime(text, sizeof text, "%b %-d, %Y", &tm);
  std::string out = text;
  if (!withTime) return out;
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::snprintf(text, sizeof text, " at %d:%02d %s", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return out + text;
}

std::string HostDevicesSettings::disconnectHelp(std::string_view displayName) {
  return "Ends this session. " + std::string(displayName) + " can connect again without being added again.";
}

HostDevicesSettings::Sections HostDevicesSettings::sections(const std::vector<Entry>& entries,
                                                           const std::vector<LiveSession>& sessions, double now) {
  Sections out;
  out.empty = entries.empty();
  for (const auto& entry : entries) {
    Row row{.entry = entry};
    for (const auto& live : sessions) {
      if (live.isAuthorized && live.phoneEndpointID == entry.phoneEndpointID) {
        row.live = live;
        break;
      }
    }
    row.disc = disc(entry.deviceKind, entry.displayName, row.live);
    row.disconnectHelp = disconnectHelp(entry.displayName);
    if (row.live) {
      row.subtitle = statusLine(*row.live);
    } else if (entry.lastConnectedAt) {
      row.subtitle = lastConnectedLine(*entry.lastConnectedAt, now);
    }
    (row.live ? out.connected : out.notConnected).push_back(std::move(row));
  }
  return out;
}

std::optional<HostDevicesSettings::Entry> HostDevicesSettings::entryFor(const std::vector<Entry>& entries,
                                                                        std::string_view phoneEndpointID) {
  for (const auto& entry : entries) {
    if (entry.phoneEndpointID == phoneEndpointID) return entry;
  }
  return std::nullopt;
}

void HostDevicesSettings::disconnectAtMac(const LiveSession& live, HostSessionService& session) {
  TavrelLogSink::emit("TavrelMac:client=%@ disconnected at the Mac — telling the device", live.id.shortID());
  session.stopClient(live.id, std::string(TavrelUserFacingError::macDisconnectedThisDevice));
}

}  // namespace tavrel
