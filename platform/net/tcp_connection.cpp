#include "platform/net/tcp_connection.h"

namespace tavrel {

using State = TcpConnection::State;

std::string_view tcpConnectionStateName(TcpConnection::State state) {
  switch (state) {
    case State::setup: return "setup";
    case State::preparing: return "preparing";
    case State::waiting: return "waiting";
    case State::ready: return "ready";
    case State::failed: return "failed";
    case State::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tavrel
