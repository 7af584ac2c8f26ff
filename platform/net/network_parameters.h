#pragma once

#include <cstdint>
#include <optional>

namespace tavrel {

// How a socket's packets are marked for the network's queues (the IP TOS byte, the traffic
// class on IPv6). Values are DSCP code points in the TOS byte's upper six bits.
enum class TrafficClass : std::uint8_t {
  bestEffort = 0x00,
  background = 0x20,        // CS1: bulk transfers that may wait
  signaling = 0xA0,         // CS5: control traffic
  interactiveVideo = 0x88,  // AF41: live video
  voice = 0xB8,             // EF
};

// Options of a TCP socket, applied to dialled and to accepted connections alike.
struct TcpParameters {
  bool noDelay = true;
  bool keepalive = true;
  int keepaliveIdleSeconds = 5;
  int keepaliveIntervalSeconds = 5;
  int keepaliveCount = 3;
  // A dial that has not connected by then fails with "timed out"; 0 or less means no limit.
  double connectionTimeoutSeconds = 10.0;
  TrafficClass trafficClass = TrafficClass::bestEffort;
  // The kernel takes further bytes of a send only while it holds fewer than this not yet
  // put on the wire (TCP_NOTSENT_LOWAT), so a send's completion means that room. None: the
  // send buffer alone bounds it.
  std::optional<int> notSentLowWaterBytes;

  bool operator==(const TcpParameters&) const = default;
};

// Options of a UDP socket. The buffer sizes are requests: the kernel caps them (at
// net.core.wmem_max / rmem_max unless the process may exceed those) and reports what it
// granted, which the socket exposes.
struct UdpParameters {
  TrafficClass trafficClass = TrafficClass::interactiveVideo;
  std::optional<int> sendBufferBytes;
  std::optional<int> receiveBufferBytes;

  bool operator==(const UdpParameters&) const = default;
};

}  // namespace tavrel
