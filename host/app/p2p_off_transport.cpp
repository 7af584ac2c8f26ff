#include "host/app/p2p_off_transport.h"

#include "core/logging/tavrel_log_sink.h"

namespace tavrel {

void P2POffTransport::start() {
  TavrelLogSink::emit("TavrelMac:p2p off — this host is reachable on the local network only");
  if (callbacks_.onStateChange) callbacks_.onStateChange(ConnectionState::disconnected());
}

void P2POffTransport::stop() {
  if (callbacks_.onStateChange) callbacks_.onStateChange(ConnectionState::disconnected());
}

}  // namespace tavrel
