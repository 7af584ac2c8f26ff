#include "platform/net/tcp_listener.h"

namespace tavrel {

using State = TcpListener::State;

std::string_view tcpListenerStateName(TcpListener::State state) {
  switch (state) {
    case State::setup: return "setup";
    case State::waiting: return "waiting";
    case State::ready: return "ready";
    case State::failed: return "failed";
    case State::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tavrel
