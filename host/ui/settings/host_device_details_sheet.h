#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"

namespace tavrel {

// What the device details sheet shows of one trusted device: who it is, whether and how it is
// connected, and what it uses on this computer now. Pure: the sheet's bridge reads the session
// (again at least once a second, since the in-use flags are not all observable) and draws this.
class HostDeviceDetailsSheet {
 public:
  struct LabelledRow {
    std::string label;
    std::string symbol;  // empty: no symbol
    std::string value;
    bool operator==(const LabelledRow&) const = default;
  };

  struct View {
    bool present = false;  // false: the device is no longer trusted and the sheet closes
    std::string name;
    std::string symbol;
    std::string added;  // "Added Dec 16, 2026"
    bool connected = false;
    bool isLocal = true;     // the transport pill, when connected
    std::string stateWord;   // next to the pill, when connected
    std::optional<std::string> lastConnected;  // "Last Connected", when not connected
    std::vector<LabelledRow> usingNow;          // "Using Now", when connected
    std::string nothingElse;                    // the line shown when nothing is in use
    std::string disconnectHelp;
    std::string removeTitle;
    bool operator==(const View&) const = default;
  };

  static constexpr std::string_view kNothingElse = "The screen, keyboard and mouse — nothing else.";
  static constexpr std::string_view kRemoveMessage = "It disconnects now and can’t connect again until it is added again.";

  static std::vector<LabelledRow> usingNowRows(const HostSessionService::MediaInUse& media);
  // "Remove " + the name + "?", or "Remove this device?" once it is gone.
  static std::string removeTitle(const std::optional<TrustedPhoneStore::Entry>& entry);
  static View view(const std::optional<TrustedPhoneStore::Entry>& entry,
                   const std::optional<HostSessionService::LiveSession>& live,
                   const HostSessionService::MediaInUse& media);
};

}  // namespace tavrel
