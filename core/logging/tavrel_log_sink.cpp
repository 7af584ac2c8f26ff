#include "core/logging/tavrel_log_sink.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "core/logging/tavrel_log_tee.h"

namespace tavrel {
namespace {

struct SystemLog {
  bool toStderr = false;
  SystemLog() {
    const char* flag = std::getenv("TAVREL_LOG_STDERR");
    toStderr = flag && std::strcmp(flag, "1") == 0;
    if (!toStderr) openlog("tavrel", LOG_PID, LOG_USER);
  }
  void write(const std::string& text) const {
    if (toStderr) {
      std::string line = text;
      line.push_back('\n');
      // One write per line so lines from many threads never interleave.
      ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    } else {
      syslog(LOG_NOTICE, "[%s:%s] %s", TavrelLogSink::subsystem.data(), TavrelLogSink::category.data(), text.c_str());
    }
  }
};

const SystemLog& systemLog() {
  static const SystemLog* log = new SystemLog();
  return *log;
}

}  // namespace

std::string TavrelLogSink::render(std::string_view format, std::span<const FormatArg> args) {
  if (args.empty()) return std::string(format);
  return renderPrintf(format, args);
}

void TavrelLogSink::emitLine(std::string text) {
  systemLog().write(text);
  TavrelLogTee::append(std::move(text));
}

TavrelSpan::TavrelSpan() : started(Clock::system().wallNow()) {}

double TavrelSpan::ms() const { return (Clock::system().wallNow() - started) * 1000.0; }

}  // namespace tavrel
