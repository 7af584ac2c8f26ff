#include "platform/net/tcp_listener.h"

namespace tavrel {

using ListenerState = TcpListener::State;

std::string_view tcpListenerStateName(TcpListener::State state) {
  switch (state) {
    case ListenerState::setup: return "setup";
    case ListenerState::waiting: return "waiting";
    case ListenerState::ready: return "ready";
    case ListenerState::failed: return "failed";
    case ListenerState::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tavrel
