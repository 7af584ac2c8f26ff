#pragma once

#include <optional>

#include "platform/net/network_parameters.h"
#include "platform/net/socket_tuning.h"

namespace tavrel {

// The socket settings of one kind of connection. The sockets themselves apply `tuning` with
// applySocketTuning (platform/net/socket_tuning.h) and give up a dial after
// `connectionTimeout` seconds.
struct NetworkParameters {
  enum class Transport : std::uint8_t { tcp, udp };

  Transport transport = Transport::tcp;
  SocketTuning tuning;
  // Whole seconds; none for UDP.
  std::optional<double> connectionTimeout;
  // The LAN transport never uses peer-to-peer interfaces (AWDL-style links) or TLS: its own
  // session crypto seals every byte.
  bool includePeerToPeer = false;
  bool usesTLS = false;

  bool operator==(const NetworkParameters&) const = default;
};

// The one place that chooses socket settings for the system's TCP and UDP connections, so
// that both ends and both LAN listeners agree.
struct TavrelNetworkParameters {
  // Control connections: no Nagle delay, keep-alive after 5 s idle, every 5 s, 3 probes,
  // signalling class. `connectionTimeout` is rounded to whole seconds, halves away from zero.
  // `isDial` says whether the caller dials or accepts; both get the same settings.
  static NetworkParameters tcp(double connectionTimeout, bool isDial);
  // The file lane: the same TCP options, a 5 s timeout and the background class.
  static NetworkParameters fileLane(bool isDial);
  // The UDP media route: interactive video class.
  static NetworkParameters udp();

  TavrelNetworkParameters() = delete;
};

// The same settings in the form platform/net's TCP sockets take (dial and listener). The
// service class maps to the traffic class of the same name; no connection timeout means none.
TcpParameters tcpParameters(const NetworkParameters& parameters);
// The same for a UDP socket: its traffic class (buffer sizes are the caller's).
UdpParameters udpParameters(const NetworkParameters& parameters);

}  // namespace tavrel
