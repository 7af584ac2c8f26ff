#include "platform/net/udp_connection.h"

#include <utility>

namespace tavrel {

using PathProblem = UdpConnection::PathProblem;

bool UdpConnection::sendBatch(std::vector<Parts> datagrams, SendCompletion lastDone) {
  if (datagrams.empty()) return true;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const bool isLast = i + 1 == datagrams.size();
    sendParts(std::move(datagrams[i].head), std::move(datagrams[i].tail), isLast ? std::move(lastDone) : nullptr);
  }
  return false;
}

void UdpConnection::receiveBatch(BatchReceiveHandler handler) {
  receive([handler = std::move(handler)](ByteBuffer datagram, const NetEndpoint& from,
                                         const std::optional<NetError>& error) mutable {
    if (error) {
      handler({}, error);
      return;
    }
    const Received one{datagram.view(), &from};
    handler(std::span(&one, 1), std::nullopt);
  });
}

std::string_view udpPathProblemName(UdpConnection::PathProblem problem) {
  switch (problem) {
    case PathProblem::none: return "none";
    case PathProblem::notAvailable: return "notAvailable";
    case PathProblem::other: return "other";
  }
  return "unknown";
}

}  // namespace tavrel
