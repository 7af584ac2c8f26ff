// The statistics tick: four times a second the capture's and the pipelines' rates become the
// session's observable rates; every fourth tick each streaming pipeline that did something in
// that second writes its line, and the input line follows.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/tavrel_log_sink.h"
#include "host/session/client_session_handlers.h"
#include "host/session/host_session_service.h"

namespace tavrel {

namespace {

using Pipeline = HostClientPipelinePort;
using PeerTransport = HostSessionService::PeerTransport;

// Views are told only of a change; a rate that is not a number always counts as one.
void store(Tracked<double>& observable, double value) {
  if (std::isnan(value) || observable.get() != value) observable.set(value);
}

struct PerfEntry {
  HostClientID id;
  std::optional<PeerTransport> transport;
  std::shared_ptr<Pipeline> pipeline;
};

// Every client's pipeline, then every desk's, which travels on its owner's transport.
std::vector<PerfEntry> perfEntries(const HostSessionService& service) {
  const auto transportOf = [&](HostClientID client) -> std::optional<PeerTransport> {
    return service.clientTransport(client);
  };
  std::vector<PerfEntry> entries;
  const auto& desks = service.captureManagement().desks();
  entries.reserve(service.clients->size() + desks.size());
  for (const auto& [id, pipeline] : service.clients.get()) {
    if (pipeline) entries.push_back({id, transportOf(id), pipeline});
  }
  for (const auto& [key, desk] : desks) {
    if (desk.pipeline) entries.push_back({desk.pipelineID, transportOf(desk.owner), desk.pipeline});
  }
  return entries;
}

// A streaming pipeline that cropped or sent frames, or left some unchanged, in the second.
bool worthALine(const PipelinePerfSecond& s) {
  return s.streaming && (s.cropFPS >= 0.5 || s.networkFPS >= 0.5 || s.dirtySkips != 0);
}

// Whether a pipeline streams (or pauses) other than its live row says: nothing else rebuilds
// the rows when a stream starts.
bool liveRowsStale(const HostSessionService& service) {
  for (const auto& row : service.liveSessions.get()) {
    const auto found = service.clients->find(row.id);
    if (found == service.clients->end() || !found->second) continue;
    const PipelineState pipeline = found->second->snapshot();
    if (pipeline.streamingActive != row.isStreaming ||
        (pipeline.streamingActive && !pipeline.viewerActive) != row.isPaused) {
      return true;
    }
  }
  return false;
}

void writePerfLines(HostSessionService& service) {
  const double sck = service.sckCallbackFPS.get();
  const double cap = service.captureFPS.get();
  for (const PerfEntry& entry : perfEntries(service)) {
    // Every pipeline's second is taken, line or not, so the next line covers one second only.
    const PipelinePerfSecond s = entry.pipeline->takePerfSecond();
    if (!worthALine(s)) continue;
    const std::string limiter = Pipeline::perfBottleneck(s);
    TavrelLogSink::emit(
        "TavrelMac:client=%@ perf 1s %@ sck=%.0f cap=%.0f crop=%.0f enc=%.0f cropMs=%.1f/%.1f encMs=%.1f/%.1f "
        "capGap=%.0f/%.0f/%d sendGap=%.0f/%.0f/%d %dx%d %@ kbps=%d/%d/%d paced=%d vtdrop=%d shed(n/qmax) "
        "vp=%d/%d pan=%d/%d hand=%d/%d vt=%d/%d wire=%d/%d wireHold=%d dirtySkip=%d%@",
        entry.id.shortID(), entry.transport == PeerTransport::p2p ? "p2p" : "lan", sck, cap, s.cropFPS,
        s.networkFPS, s.crop.meanMs, s.crop.maxMs, s.encode.meanMs, s.encode.maxMs, s.captureGap.meanMs,
        s.captureGap.maxMs, s.captureGap.stalls, s.sendGap.meanMs, s.sendGap.maxMs, s.sendGap.stalls, s.encodeWidth,
        s.encodeHeight, Pipeline::modeLabel(s), s.sentKbps, s.bitrateKbps, s.ceilingKbps, s.pacedSkips,
        s.encoderDrops, s.viewportShed.count, s.viewportShed.peak, s.panShed.count, s.panShed.peak,
        s.handoffShed.count, s.handoffShed.peak, s.encoderShed.count, s.encoderShed.peak, s.wireShed.count,
        s.wireShed.peak, s.wireHolds, s.dirtySkips, limiter.empty() ? std::string() : " limiter=" + limiter);
  }
  service.inputStatsLine();
  // The panel's and Settings' "Watching" follow within a second of the first frame.
  if (liveRowsStale(service)) service.refreshLiveSessions();
}

}  // namespace

void ClientSessionHandlers::sampleStatistics() {
  auto s = session();
  if (!s) return;
  HostSessionService& service = *s;
  double crop = 0;
  double network = 0;
  double cropMs = 0;
  double encodeMs = 0;
  int bitrate = 0;  // the smallest above 0
  for (const PerfEntry& entry : perfEntries(service)) {
    const Pipeline::PerfRates rates = entry.pipeline->samplePerfRates();
    crop = std::max(crop, rates.cropFPS);
    network = std::max(network, rates.networkFPS);
    cropMs = std::max(cropMs, rates.lastCropMs);
    encodeMs = std::max(encodeMs, rates.lastEncodeMs);
    if (rates.currentBitrateKbps > 0 && (bitrate == 0 || rates.currentBitrateKbps < bitrate)) {
      bitrate = rates.currentBitrateKbps;
    }
  }
  store(service.sckCallbackFPS, service.sckCallbackFPSCounter.fps());
  store(service.captureFPS, service.captureFPSCounter.fps());
  store(service.cropFPS, crop);
  store(service.networkFPS, network);
  store(service.lastCropMs, cropMs);
  store(service.lastEncodeMs, encodeMs);
  service.videoBitrateKbps.set(bitrate);
  // Once a second: on every fourth tick.
  const int tick = service.perfLogTick.get() + 1;
  service.perfLogTick.set(tick > 3 ? 0 : tick);
  if (tick > 3) writePerfLines(service);
}

}  // namespace tavrel
