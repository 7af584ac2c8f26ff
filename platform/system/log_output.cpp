#include "platform/system/log_output.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

#include "platform/system/environment.h"

namespace tavrel {
namespace {

struct SystemLog {
  bool toStderr = false;
  SystemLog() {
    toStderr = Environment::isSetTo("TAVREL_LOG_STDERR", "1");
    if (!toStderr) openlog("tavrel", LOG_PID, LOG_USER);
  }
};

const SystemLog& systemLog() {
  // Never destroyed: threads may still log while the process exits.
  static const SystemLog* log = new SystemLog();
  return *log;
}

void writeAt(int priority, std::string_view subsystem, std::string_view category, std::string_view line) {
  if (systemLog().toStderr) {
    std::string text(line);
    text.push_back('\n');
    // One write per line so lines from many threads never interleave.
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  } else {
    const std::string text(line);
    syslog(priority, "[%.*s:%.*s] %s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), text.c_str());
  }
}

}  // namespace

void LogOutput::write(std::string_view subsystem, std::string_view category, std::string_view line) {
  writeAt(LOG_NOTICE, subsystem, category, line);
}

void LogOutput::writeError(std::string_view subsystem, std::string_view category, std::string_view line) {
  writeAt(LOG_ERR, subsystem, category, line);
}

}  // namespace tavrel
