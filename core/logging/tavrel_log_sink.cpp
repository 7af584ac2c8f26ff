#include "core/logging/tavrel_log_sink.h"

#include "base/clock.h"
#include "core/logging/tavrel_log_tee.h"
#include "platform/system/log_output.h"

namespace tavrel {

std::string TavrelLogSink::render(std::string_view format, std::span<const FormatArg> args) {
  if (args.empty()) return std::string(format);
  return renderPrintf(format, args);
}

void TavrelLogSink::emitLine(std::string text) {
  LogOutput::write(subsystem, category, text);
  TavrelLogTee::append(std::move(text));
}

TavrelSpan::TavrelSpan() : started(Clock::system().wallNow()) {}

double TavrelSpan::ms() const { return (Clock::system().wallNow() - started) * 1000.0; }

}  // namespace tavrel
