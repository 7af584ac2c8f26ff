#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/timer.h"
#include "core/media/video_rate_controller.h"
#include "core/protocol/tavrel_p2p_constants.h"
#include "host/ports/host_client_id.h"
#include "host/ports/remote_path_records.h"
#include "host/transport/p2p_media_route.h"
#include "platform/p2p/p2p.h"

namespace tavrel {

// The path statistics of one client's connection: link samples for bitrate control once its
// media flows, the path kind, the time on direct and relayed paths, and the summary when the
// client ends.
//
// Threads: the transport's queue; every method and callback runs there.
class P2PPathTracker : public std::enable_shared_from_this<P2PPathTracker> {
 public:
  // Set once, at construction; each may be empty.
  struct Callbacks {
    // The client's media route, none until its media is allowed: no samples before.
    std::function<std::shared_ptr<P2PMediaRoute>()> mediaRoute;
    std::function<void(const LinkStats&)> onLinkStats;
    std::function<void(const RemotePathKind&)> onPathKindChanged;
    std::function<void(const RemoteSessionSummary&)> onSessionSummary;
    // The endpoint's tally of direct connections, for the summary line.
    std::function<std::optional<HolepunchTally>()> holepunchTally;
  };

  P2PPathTracker(SerialExecutor& queue, HostClientID client, std::shared_ptr<P2PConnection> connection,
                 Callbacks callbacks);
  ~P2PPathTracker();
  P2PPathTracker(const P2PPathTracker&) = delete;
  P2PPathTracker& operator=(const P2PPathTracker&) = delete;

  // The client's control stream opened at `connectedAt` (monotonic): samples start.
  void start(double connectedAt);
  // The client ended: no more samples, and its summary when it spent any time on a path.
  void end();

 private:
  void tick();
  void logSummary();

  SerialExecutor& queue_;
  const HostClientID client_;
  const std::shared_ptr<P2PConnection> connection_;
  const Callbacks callbacks_;
  bool ended_ = false;

  std::unique_ptr<RepeatingTimer> timer_;
  std::optional<double> connectedAt_;
  std::optional<std::string> lastPathID_;
  std::optional<std::uint64_t> lastLostPackets_;
  std::optional<std::uint64_t> lastTxDatagrams_;
  std::optional<std::uint64_t> lastTxBytes_;
  std::optional<std::uint64_t> lastCongestionEvents_;
  std::optional<double> lastStatsAt_;
  bool everDirect_ = false;
  std::optional<double> firstDirectAt_;
  std::optional<TavrelP2PConstants::DirectPathScope> directScope_;
  std::optional<TavrelP2PConstants::DirectPathFamily> directFamily_;
  double directSeconds_ = 0;
  double relaySeconds_ = 0;
  std::int64_t pathSwitches_ = 0;
  std::optional<RemotePathKind> lastPathKind_;
};

}  // namespace tavrel
