#include <csignal>
#include <cstdio>

#include "core/logging/diagnostics_log_exporter.h"
#include "core/logging/tavrel_log_sink.h"

// The host program. So far it starts, logs through the system's log sink and waits to be
// stopped; the transports and services join it as they are built.
int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The logs of interest start with this launch.
  tavrel::DiagnosticsLogExporter::beginRun();
  tavrel::TavrelLogSink::emit("TavrelMac: host starting (simulated display)");
  int received = 0;
  sigwait(&stopSignals, &received);
  tavrel::TavrelLogSink::emit("TavrelMac: host stopping on signal %d", received);
  return 0;
}
