// Bitrate sharing: a peer-to-peer client measures its connection as a whole, so the capacity
// is split between its streaming pipelines (its own view and its desks), the one used last
// taking a double share.
#include <cmath>

#include "base/check.h"
#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_message_router.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

struct Member {
  HostClientID id;
  std::shared_ptr<HostClientPipelinePort> pipeline;
};

std::vector<Member> membersOf(const HostSessionService& service, HostClientID client) {
  std::vector<Member> members;
  if (auto own = service.clients->find(client); own != service.clients->end() && own->second) {
    members.push_back({client, own->second});
  }
  for (const auto& [id, desk] : service.captureManagement().desks()) {
    if (desk.owner == client && desk.pipeline) members.push_back({desk.pipelineID, desk.pipeline});
  }
  return members;
}

std::string shareLabel(const HostSessionService& service, HostClientID pipelineID, double weight, double total) {
  const auto& desks = service.captureManagement().desks();
  const auto desk = desks.find(pipelineID);
  const int number = desk == desks.end() ? 0 : desk->second.number;
  return "desk " + std::to_string(number) + " " + std::to_string(std::lround(weight / total * 100.0)) + "%";
}

}  // namespace

void ClientSessionHandlers::linkStats(HostClientID client, const LinkStats& stats) {
  shareBitrateBudget(stats, client);
}

void ClientSessionHandlers::shareBitrateBudget(const LinkStats& stats, HostClientID client) {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  requireOn(service.mainActor());
  const std::vector<Member> members = membersOf(service, client);
  std::vector<const Member*> streaming;
  for (const auto& member : members) {
    if (member.pipeline->snapshot().isActiveViewer()) streaming.push_back(&member);
  }
  const bool share = streaming.size() >= 2 && stats.capacityBps && *stats.capacityBps > 0;
  if (!share) {
    if (ClientSession* const session = service.findClientSession(client)) session->setBudgetShareLine({});
    for (const auto& member : members) member.pipeline->applyLinkReport(stats);
    return;
  }

  const HostClientID lastUsed = service.router().lastUsedPipeline(client);
  double total = 0;
  for (const Member* member : streaming) total += member->id == lastUsed ? 2.0 : 1.0;
  std::string joined;
  for (const Member* member : streaming) {
    const double weight = member->id == lastUsed ? 2.0 : 1.0;
    LinkStats part = stats;
    part.capacityBps = weight * *stats.capacityBps / total;
    member->pipeline->applyLinkReport(part);
    if (!joined.empty()) joined += ", ";
    joined += shareLabel(service, member->id, weight, total);
  }
  for (const auto& member : members) {
    const bool streams = std::any_of(streaming.begin(), streaming.end(),
                                     [&](const Member* other) { return other->id == member.id; });
    if (!streams) member.pipeline->applyLinkReport(stats);
  }

  ClientSession& session = service.clientSession(client);
  if (session.budgetShareLine() == joined) return;
  session.setBudgetShareLine(joined);
  TavrelLogSink::emit("TavrelMac:client=%@ budget %.0f kbps shared — %@", client.shortID(),
                      *stats.capacityBps / 1000.0, joined);
}

}  // namespace tavrel
