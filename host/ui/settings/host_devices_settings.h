#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

// The Devices tab's reading of the session: the trusted devices split by whether each has an
// authorised session now, each row's subtitle, the device disc and the one-line state of a live
// session that the tray panel's device cards share, and the one way a device is disconnected from
// this computer. Pure, except `disconnectAtMac`. Main actor.
class HostDevicesSettings {
 public:
  using Entry = TrustedPhoneStore::Entry;
  using LiveSession = HostSessionService::LiveSession;

  // How a device's disc is drawn: its symbol, in the secondary colour without a session or the
  // transport's colour with one, on a circle of that colour at `fillOpacity`.
  struct Disc {
    std::string symbol;
    enum class Tint { secondary, wifi, remote } tint = Tint::secondary;
    double fillOpacity = 0.12;
    bool operator==(const Disc&) const = default;
  };

  struct Row {
    Entry entry;
    std::optional<LiveSession> live;
    Disc disc;
    std::optional<std::string> subtitle;  // none: the name stands alone
    std::string disconnectHelp;           // the Disconnect button's tooltip
    bool operator==(const Row&) const = default;
  };

  struct Sections {
    std::vector<Row> connected;     // "Connected Now", store order
    std::vector<Row> notConnected;  // "Not Connected", store order
    bool empty = true;              // no trusted device: the empty face
    bool operator==(const Sections&) const = default;
  };

  static std::string transportWord(HostSessionService::PeerTransport transport);
  static std::string stateWord(const LiveSession& live);
  // "Wi‑Fi · Watching", "Remote · In background", ...
  static std::string statusLine(const LiveSession& live);
  static Disc disc(std::optional<ClientDeviceKind> kind, std::string_view name, const std::optional<LiveSession>& live);

  // `now` and `stamp` in wall seconds since 2001. "Last connected just now" under a minute (and
  // for a stamp in the future), else "Last connected " and the relative date.
  static std::string lastConnectedLine(double stamp, double now);
  // "5 minutes ago", "yesterday", "3 weeks ago", ... ; named words where the language has one.
  static std::string relativeDate(double stamp, double now);
  // "Dec 16, 2026" and, with the time, "Dec 16, 2026 at 2:15 AM" in local time.
  static std::string abbreviatedDate(double stamp, bool withTime);
  static std::string disconnectHelp(std::string_view displayName);

  // `sessions`: the authorised live sessions; a session that is not authorised is not counted.
  static Sections sections(const std::vector<Entry>& entries, const std::vector<LiveSession>& sessions, double now);
  // The entry a details request names, if it is still trusted.
  static std::optional<Entry> entryFor(const std::vector<Entry>& entries, std::string_view phoneEndpointID);
  // "Add a Device…" arms a pairing window only while hosting runs and none is open.
  static bool addDeviceArms(bool isRunning, bool pairingEnrollmentActive) {
    return isRunning && !pairingEnrollmentActive;
  }

  // Ends `live`'s session from this computer and tells the device why; it stays trusted.
  static void disconnectAtMac(const LiveSession& live, HostSessionService& session);
};

}  // namespace tavrel
