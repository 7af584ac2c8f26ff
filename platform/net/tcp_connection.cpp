#include "platform/net/tcp_connection.h"

namespace tavrel {

using TcpState = TcpConnection::State;

std::string_view tcpConnectionStateName(TcpConnection::State state) {
  switch (state) {
    case TcpState::setup: return "setup";
    case TcpState::preparing: return "preparing";
    case TcpState::waiting: return "waiting";
    case TcpState::ready: return "ready";
    case TcpState::failed: return "failed";
    case TcpState::cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace tavrel
