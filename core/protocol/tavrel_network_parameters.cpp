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

TrafficClass trafficClassOf(SocketServiceClass serviceClass) {
  switch (serviceClass) {
    case SocketServiceClass::bestEffort: return TrafficClass::bestEffort;
    case SocketServiceClass::signaling: return TrafficClass::signaling;
    case SocketServiceClass::interactiveVideo: return TrafficClass::interactiveVideo;
    case SocketServiceClass::background: return TrafficClass::background;
  }
  return TrafficClass::bestEffort;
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

TcpParameters tcpParameters(const NetworkParameters& parameters) {
  TcpParameters tcp;
  tcp.noDelay = parameters.tuning.noDelay;
  tcp.keepalive = parameters.tuning.keepAlive;
  tcp.keepaliveIdleSeconds = parameters.tuning.keepAliveIdle;
  tcp.keepaliveIntervalSeconds = parameters.tuning.keepAliveInterval;
  tcp.keepaliveCount = parameters.tuning.keepAliveCount;
  tcp.connectionTimeoutSeconds = parameters.connectionTimeout.value_or(0.0);
  tcp.trafficClass = trafficClassOf(parameters.tuning.serviceClass);
  return tcp;
}

UdpParameters udpParameters(const NetworkParameters& parameters) {
  UdpParameters udp;
  udp.trafficClass = trafficClassOf(parameters.tuning.serviceClass);
  return udp;
}

}  // namespace tavrel
