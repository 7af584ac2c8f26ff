#include "core/protocol/tavrel_network_parameters.h"

#include <cmath>

namespace tavrel {
namespace {

SocketTuning tcpTuning(SocketServiceClass serviceClass) {
  SocketTuning tuning;
  tuning.noDelay = true;
  tuning.keepAlive = true;
  tuning.keepAliveIdle = 5;
  tuning.keepAliveInterval = 5;
  tuning.keepAliveCount = 3;
  tuning.serviceClass = serviceClass;
  return tuning;
}

}  // namespace

NetworkParameters TavrelNetworkParameters::tcp(double connectionTimeout, bool /*isDial*/) {
  NetworkParameters parameters;
  parameters.transport = NetworkParameters::Transport::tcp;
  parameters.tuning = tcpTuning(SocketServiceClass::signaling);
  parameters.connectionTimeout = std::round(connectionTimeout);
  return parameters;
}

NetworkParameters TavrelNetworkParameters::fileLane(bool /*isDial*/) {
  NetworkParameters parameters;
  parameters.transport = NetworkParameters::Transport::tcp;
  parameters.tuning = tcpTuning(SocketServiceClass::background);
  parameters.connectionTimeout = 5.0;
  return parameters;
}

NetworkParameters TavrelNetworkParameters::udp() {
  NetworkParameters parameters;
  parameters.transport = NetworkParameters::Transport::udp;
  parameters.tuning.serviceClass = SocketServiceClass::interactiveVideo;
  return parameters;
}

}  // namespace tavrel
