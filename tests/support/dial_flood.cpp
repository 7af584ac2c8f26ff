#include "tests/support/dial_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace tavrel::testing {

int dialFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

DialFlood::DialFlood(Options options) : options_(std::move(options)), started_(std::chrono::steady_clock::now()) {
  for (int dialler = 0; dialler < std::max(1, options_.threads); ++dialler) {
    threads_.emplace_back([this, dialler] { run(dialler); });
  }
}

DialFlood::~DialFlood() { stop(); }

void DialFlood::stop() {
  stopping_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

double DialFlood::rate() const {
  const double ranFor = ranFor_.load() > 0 ? ranFor_.load()
                                           : std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return ranFor > 0 ? static_cast<double>(dials_.load()) / ranFor : 0;
}

void DialFlood::run(int dialler) {
  const int diallers = std::max(1, options_.threads);
  const std::size_t sources = options_.sources.size();
  // This dialler's share of the connections, spread over the sources from its own first one,
  // so that together the diallers hold `connections`, an even share from each source.
  const int share = std::max(1, options_.connections / diallers);
  const std::size_t perSource = std::max<std::size_t>(1, static_cast<std::size_t>(share) / sources);
  const double rate = options_.dialsPerSecond / diallers;
  std::vector<std::deque<int>> open(sources);
  const auto deadline = started_ + options_.limit;
  std::size_t next = static_cast<std::size_t>(dialler);
  std::uint64_t made = 0;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    if (rate > 0) {
      const auto due = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(made) / rate));
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
    }
    const std::size_t source = next++ % sources;
    auto& held = open[source];
    if (held.size() >= perSource) {
      ::close(held.front());
      held.pop_front();
    }
    const int fd = dialFrom(options_.sources[source], options_.port);
    if (fd < 0) {
      // Refused or out of descriptors: a breath, then on.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    held.push_back(fd);
    ++made;
    ++dials_;
  }
  // The flood ran until its last dialler ended.
  const double ranFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  for (double known = ranFor_.load(); known < ranFor && !ranFor_.compare_exchange_weak(known, ranFor);) {
  }
  for (auto& held : open) {
    for (int fd : held) ::close(fd);
  }
}

}  // namespace tavrel::testing
