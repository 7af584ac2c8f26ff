#include "core/logging/tavrel_log_sink.h"

#include <utility>

#include "base/clock.h"
#include "core/logging/tavrel_log_tee.h"
#include "platform/system/log_output.h"

namespace tavrel {

std::string TavrelLogSink::render(std::string_view format, std::span<const FormatArg> args) {
  if (args.empty()) return std::string(format);
  return renderPrintf(format, args);
}

namespace {

thread_local TavrelLogSink::LineGate* logSinkOpenGate = nullptr;

}  // namespace

TavrelLogSink::GateScope::GateScope(LineGate* gate) : previous_(std::exchange(logSinkOpenGate, gate)) {}

TavrelLogSink::GateScope::~GateScope() { logSinkOpenGate = previous_; }

void TavrelLogSink::emitLine(std::string text) {
  if (LineGate* const gate = logSinkOpenGate) {
    logSinkOpenGate = nullptr;  // the gate's own report passes
    const bool admitted = gate->admitLine();
    logSinkOpenGate = gate;
    if (!admitted) return;
  }
  LogOutput::write(subsystem, category, text);
  TavrelLogTee::append(std::move(text));
}

TavrelSpan::TavrelSpan() : started(Clock::system().wallNow()) {}

double TavrelSpan::ms() const { return (Clock::system().wallNow() - started) * 1000.0; }

}  // namespace tavrel
