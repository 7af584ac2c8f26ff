#include "platform/net/net_endpoint.h"

namespace tavrel {

std::string NetEndpoint::description() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace tavrel
