#include "platform/stall/linux/signal_thread_capturer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tavrel {

namespace {

constexpr std::size_t kEntriesBytes = 32 * 1024;
// How long a thread may take to run the handler before it is recorded without frames: a thread
// that blocks the signal, or one ending. Generous, since a running thread that is not on a
// processor runs the handler only when it is scheduled again, which on a loaded machine can take
// a good part of a second; only the watcher waits.
constexpr std::uint64_t kHandlerWaitNs = 1'000'000'000;

// The one request between the watcher and a signalled thread. The watcher posts it for one
// thread; the handler claims it only on that thread, so a late signal finds nothing to do.
struct StackRequest {
  enum State : int { idle, posted, working, done };
  std::atomic<int> state{idle};
  std::atomic<long> target{0};
  pid_t pid = 0;
  int count = 0;
  std::uintptr_t frames[CaptureSlot::kMaxFrames] = {};
};
StackRequest request;

bool readOwnMemory(pid_t pid, std::uintptr_t address, void* into, std::size_t bytes) {
  iovec local{into, bytes};
  iovec remote{reinterpret_cast<void*>(address), bytes};
  return syscall(SYS_process_vm_readv, pid, &local, 1, &remote, 1, 0) == static_cast<long>(bytes);
}

// Async-signal-safe: syscalls and the request's own memory only.
void onStackSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const long self = syscall(SYS_gettid);
  if (request.target.load(std::memory_order_acquire) == self) {
    int expected = StackRequest::posted;
    if (request.state.compare_exchange_strong(expected, StackRequest::working, std::memory_order_acq_rel) &&
        request.target.load(std::memory_order_acquire) != self) {
      // Withdrawn and posted anew for another thread between the two reads: not ours.
      request.state.store(StackRequest::posted, std::memory_order_release);
    } else if (expected == StackRequest::posted) {
      const auto* uc = static_cast<const ucontext_t*>(context);
      const auto ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
      auto fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
      int count = 0;
      if (ip != 0) {
        request.frames[count++] = ip;
        std::uintptr_t pair[2];
        while (count < CaptureSlot::kMaxFrames && fp != 0 && fp % 8 == 0) {
          if (!readOwnMemory(request.pid, fp, pair, sizeof pair) || pair[1] == 0) break;
          request.frames[count++] = pair[1];
          // The chain must climb strictly, or it loops.
          if (fp >= pair[0]) break;
          fp = pair[0];
        }
      }
      request.count = count;
      request.state.store(StackRequest::done, std::memory_order_release);
    }
  }
  errno = savedErrno;
}

int stackSignal() { return SIGRTMIN + 3; }

std::uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Reads a small /proc file into `buffer`, zero-terminated; its length, or -1.
int readSmallFile(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total + 1 < size) {
    const ssize_t got = ::read(fd, buffer + total, size - 1 - total);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  buffer[total] = 0;
  return static_cast<int>(total);
}

// The number after `key` in `text` ("key:   123 kB" or "key 123"), or 0.
std::uint64_t numberAfter(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '\t' || text[i] == '=')) ++i;
  std::uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
  return value;
}

// The fields of a stat line after the name, which may hold blanks: field 3 (the state) first.
int statFields(char* line, char* fields[], int most) {
  char* close = std::strrchr(line, ')');
  if (!close) return 0;
  int count = 0;
  char* cursor = close + 1;
  while (count < most) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == 0 || *cursor == '\n') break;
    fields[count++] = cursor;
    while (*cursor && *cursor != ' ' && *cursor != '\n') ++cursor;
  }
  return count;
}

std::int32_t runStateOf(char state) {
  switch (state) {
    case 'R': return 1;
    case 'T':
    case 't': return 2;
    case 'S':
    case 'I': return 3;
    case 'D': return 4;
    case 'Z':
    case 'X': return 5;
    default: return 0;
  }
}

}  // namespace

std::shared_ptr<SignalThreadCapturer> SignalThreadCapturer::shared() {
  static const auto capturer = std::make_shared<SignalThreadCapturer>();
  return capturer;
}

SignalThreadCapturer::SignalThreadCapturer() : entries_(std::make_unique<char[]>(kEntriesBytes)) {
  pid_ = static_cast<std::int32_t>(::getpid());
  request.pid = pid_;
  if (const long ticks = ::sysconf(_SC_CLK_TCK); ticks > 0) ticksPerSecond_ = ticks;
  taskFolder_ = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action{};
    action.sa_sigaction = onStackSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(stackSignal(), &action, nullptr);
  });
}

SignalThreadCapturer::~SignalThreadCapturer() {
  if (taskFolder_ >= 0) ::close(taskFolder_);
}

std::uint64_t SignalThreadCapturer::now() const { return monotonicNs(); }

std::uint64_t SignalThreadCapturer::currentThreadID() const { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

void SignalThreadCapturer::nameCurrentThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

void SignalThreadCapturer::captureThreads(CaptureSlot& slot, std::uint64_t at, std::uint64_t mainThreadID,
                                          std::uint64_t skipThreadID) {
  slot.threadCount = 0;
  slot.takenAt = at;
  if (taskFolder_ < 0 || ::lseek(taskFolder_, 0, SEEK_SET) != 0) return;
  int recorded = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, taskFolder_, entries_.get(), kEntriesBytes);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries_.get() + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const std::uint64_t threadID = std::strtoull(entry->d_name, nullptr, 10);
      if (threadID == skipThreadID || recorded == CaptureSlot::kMaxThreads) continue;
      if (captureThread(threadID, slot, recorded, mainThreadID)) ++recorded;
    }
  }
  slot.threadCount = recorded;
}

bool SignalThreadCapturer::captureThread(std::uint64_t threadID, CaptureSlot& slot, int index,
                                         std::uint64_t mainThreadID) {
  char path[64];
  char stat[1024];
  std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat", static_cast<unsigned long long>(threadID));
  if (readSmallFile(path, stat, sizeof stat) <= 0) return false;
  char* fields[20] = {};
  if (statFields(stat, fields, 20) < 16) return false;
  ThreadMeta& meta = slot.meta(index);
  meta = {};
  meta.threadID = threadID;
  meta.runState = runStateOf(fields[0][0]);
  const std::uint64_t ticks = std::strtoull(fields[11], nullptr, 10) + std::strtoull(fields[12], nullptr, 10);
  meta.cpuMicros = ticks * 1'000'000ull / static_cast<std::uint64_t>(ticksPerSecond_);
  meta.priority = static_cast<std::int32_t>(std::strtol(fields[15], nullptr, 10));
  meta.isMain = threadID == mainThreadID;

  char* name = slot.name(index);
  std::snprintf(path, sizeof path, "/proc/self/task/%llu/comm", static_cast<unsigned long long>(threadID));
  if (readSmallFile(path, name, CaptureSlot::kTextBytes) > 0) {
    if (char* end = std::strchr(name, '\n')) *end = 0;
  } else {
    name[0] = 0;
  }
  // Threads have no queue labels here: a pool thread runs many queues in turn.
  slot.label(index)[0] = 0;
  meta.frameCount = walkStack(threadID, slot.frames(index));
  return true;
}

int SignalThreadCapturer::walkStack(std::uint64_t threadID, std::uintptr_t* frames) {
  request.count = 0;
  request.target.store(static_cast<long>(threadID), std::memory_order_release);
  request.state.store(StackRequest::posted, std::memory_order_release);
  if (syscall(SYS_tgkill, pid_, static_cast<pid_t>(threadID), stackSignal()) != 0) {
    request.state.store(StackRequest::idle);
    return 0;
  }
  const std::uint64_t giveUpAt = monotonicNs() + kHandlerWaitNs;
  for (;;) {
    const int state = request.state.load(std::memory_order_acquire);
    if (state == StackRequest::done) break;
    if (state == StackRequest::posted && monotonicNs() >= giveUpAt) {
      int expected = StackRequest::posted;
      // Withdrawn before the handler claimed it: the thread is recorded without frames.
      if (request.state.compare_exchange_strong(expected, StackRequest::idle)) return 0;
      continue;  // claimed meanwhile: the walk ends shortly
    }
    timespec pause{0, 20'000};
    nanosleep(&pause, nullptr);
  }
  const int count = request.count;
  std::memcpy(frames, request.frames, sizeof(std::uintptr_t) * static_cast<std::size_t>(count));
  request.state.store(StackRequest::idle, std::memory_order_release);
  return count;
}

MemoryCounters SignalThreadCapturer::sampleCounters(std::uint64_t at) {
  MemoryCounters counters;
  counters.taken = at;
  char text[16384];
  if (readSmallFile("/proc/self/stat", text, sizeof text) > 0) {
    char* fields[20] = {};
    if (statFields(text, fields, 20) >= 10) {
      const auto minor = std::strtoll(fields[7], nullptr, 10);
      const auto major = std::strtoll(fields[9], nullptr, 10);
      counters.faults = minor + major;
      counters.pageins = major;
    }
  }
  if (readSmallFile("/proc/self/status", text, sizeof text) > 0) {
    const std::string_view status(text);
    counters.contextSwitches = static_cast<std::int64_t>(numberAfter(status, "voluntary_ctxt_switches") +
                                                         numberAfter(status, "nonvoluntary_ctxt_switches"));
    counters.footprint = numberAfter(status, "VmRSS") * 1024;
    counters.compressed = numberAfter(status, "VmSwap") * 1024;
  }
  if (readSmallFile("/proc/meminfo", text, sizeof text) > 0) {
    const std::string_view memory(text);
    counters.systemFreeBytes = numberAfter(memory, "MemAvailable") * 1024;
    counters.systemCompressorBytes = numberAfter(memory, "Zswap") * 1024;
    counters.swapTotal = numberAfter(memory, "SwapTotal") * 1024;
    const std::uint64_t swapFree = numberAfter(memory, "SwapFree") * 1024;
    counters.swapUsed = counters.swapTotal > swapFree ? counters.swapTotal - swapFree : 0;
  }
  if (readSmallFile("/proc/vmstat", text, sizeof text) > 0) {
    const std::string_view vm(text);
    counters.systemPageins = numberAfter(vm, "pgmajfault");
    counters.systemPageouts = numberAfter(vm, "pgpgout");
    counters.systemSwapins = numberAfter(vm, "pswpin");
    counters.systemSwapouts = numberAfter(vm, "pswpout");
    counters.systemDecompressions = numberAfter(vm, "zswpin");
  }
  // Pressure from the kernel's stall figures: some task waited on memory in the last 10 s.
  if (readSmallFile("/proc/pressure/memory", text, sizeof text) > 0) {
    const std::string_view pressure(text);
    const auto some = pressure.find("some avg10=");
    const auto full = pressure.find("full avg10=");
    const double someShare = some == std::string_view::npos ? 0 : std::strtod(text + some + 11, nullptr);
    const double fullShare = full == std::string_view::npos ? 0 : std::strtod(text + full + 11, nullptr);
    counters.pressure = fullShare >= 10 ? 4 : someShare >= 10 ? 2 : 1;
  }
  return counters;
}

}  // namespace tavrel
