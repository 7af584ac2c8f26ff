#pragma once

#include <string>
#include <string_view>

#include "core/models/host_menu_bar.h"
#include "core/protocol/tavrel_message.h"
#include "tools/tavrel-client/client_event.h"

namespace tavrel {

// What a host's message says, for people and scripts: the event "received" with the message's
// kind, whether it came sealed and its fields, and a line "received KIND[ (sealed)][: SUMMARY]"
// followed by a line for each item of a list (a display, an app, a menu item). Text from the
// host reaches the line escaped and cut; the fields carry it whole. Secrets (the notification
// key, the file lane's token) are never shown, only their length.
struct HostMessageReport {
  static ClientEvent describe(const TavrelMessage& message, bool sealed);
  // The same for a message of a peer-to-peer connection: "received KIND (CARRIAGE)", and the
  // field "carriage" (the stream or datagram that brought it).
  static ClientEvent describeCarried(const TavrelMessage& message, std::string_view carriage);

  // A menu item's shortcut with this desktop's key names, "Ctrl+Shift+W"; empty without one.
  static std::string shortcut(const HostMenuItem& item);
  // Text from the host shown on a terminal: escaped, and at most `limit` bytes of it.
  static std::string shown(std::string_view text, std::size_t limit = 300);

  HostMessageReport() = delete;
};

}  // namespace tavrel
