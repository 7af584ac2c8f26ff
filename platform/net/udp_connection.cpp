#include "platform/net/udp_connection.h"

namespace tavrel {

using PathProblem = UdpConnection::PathProblem;

std::string_view udpPathProblemName(UdpConnection::PathProblem problem) {
  switch (problem) {
    case PathProblem::none: return "none";
    case PathProblem::notAvailable: return "notAvailable";
    case PathProblem::other: return "other";
  }
  return "unknown";
}

}  // namespace tavrel
