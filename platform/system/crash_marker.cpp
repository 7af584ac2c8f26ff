#include "platform/system/crash_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/storage/storage_paths.h"

namespace tavrel {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler needs is prepared before any signal can come: it may not allocate.
char gFolder[4096];
char gProgram[128];
char gAltStack[64 * 1024];

// A fixed buffer the handler appends to without allocating.
struct SignalSafeText {
  char data[1024];
  std::size_t size = 0;

  void add(const char* text) {
    while (*text && size + 1 < sizeof data) data[size++] = *text++;
    data[size] = '\0';
  }
  void add(long long value) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0 && count < 23);
    if (negative) add("-");
    while (count > 0 && size + 1 < sizeof data) data[size++] = digits[--count];
    data[size] = '\0';
  }
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "SIGNAL";
  }
}

void writeMarker(int signal) {
  const long long pid = ::getpid();
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  SignalSafeText path;
  path.add(gFolder);
  path.add("/");
  path.add(gProgram);
  path.add("-");
  path.add(pid);
  path.add("-");
  path.add(static_cast<long long>(now.tv_sec));
  path.add(".crash");

  SignalSafeText body;
  body.add("{\"app\":\"");
  body.add(gProgram);
  body.add("\",\"signal\":");
  body.add(static_cast<long long>(signal));
  body.add("}\n{\"app\":\"");
  body.add(gProgram);
  body.add("\",\"pid\":");
  body.add(pid);
  body.add(",\"signal\":");
  body.add(static_cast<long long>(signal));
  body.add(",\"signalName\":\"");
  body.add(signalName(signal));
  body.add("\",\"time\":");
  body.add(static_cast<long long>(now.tv_sec));
  body.add("}\n");

  const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < body.size) {
    const ssize_t n = ::write(fd, body.data + written, body.size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void onFatalSignal(int signal, siginfo_t*, void*) {
  const int savedErrno = errno;
  writeMarker(signal);
  // The signal ends the process as it would have without us: the default action, re-raised
  // (a fault re-raises itself when the handler returns to the faulting instruction).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  errno = savedErrno;
  ::raise(signal);
}

}  // namespace

std::filesystem::path CrashMarker::standardFolder() { return StoragePaths::state() / "CrashReports"; }

bool CrashMarker::install(const std::filesystem::path& folder, const std::string& programName) {
  const std::string folderText = folder.string();
  if (folderText.size() + 1 > sizeof gFolder || programName.size() + 1 > sizeof gProgram) return false;
  if (!StoragePaths::ensureDirectory(folder, 0700)) return false;
  std::memcpy(gFolder, folderText.c_str(), folderText.size() + 1);
  std::memcpy(gProgram, programName.c_str(), programName.size() + 1);

  stack_t alternate{};
  alternate.ss_sp = gAltStack;
  alternate.ss_size = sizeof gAltStack;
  ::sigaltstack(&alternate, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace tavrel
