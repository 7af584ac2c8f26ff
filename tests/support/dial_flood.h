#pragma once

// A hostile dialler for tests and benchmarks: keeps a number of TCP connections to a port on
// loopback open and re-dials them as fast as it can, each new dial closing its own oldest
// connection, from one or more source addresses of 127.0.0.0/8. The connections never say a
// word. Runs on threads of its own until stopped, and stops by itself after `limit`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

// A TCP connection from `source` (an address of 127.0.0.0/8) to 127.0.0.1:port, or -1. Its close
// resets the connection rather than lingering in TIME_WAIT, so a long flood never runs out of
// ports.
int dialFrom(const std::string& source, std::uint16_t port);

class DialFlood {
 public:
  struct Options {
    std::uint16_t port = 0;
    // Where the dials come from ("127.0.0.2"); each keeps its share of the connections.
    std::vector<std::string> sources = {"127.0.0.2"};
    int connections = 32;
    // Dials per second at most over all sources; 0 dials as fast as the host takes them.
    double dialsPerSecond = 0;
    // The flood ends by itself after this long, whatever the test does.
    std::chrono::seconds limit{60};
    // Diallers at once, each with its share of the connections and of the rate. One dial
    // whose handshake waits (a full listen backlog makes the system resend the SYN a second
    // later) stalls its dialler: several keep the flood going meanwhile, as several hostile
    // machines would.
    int threads = 1;
  };

  explicit DialFlood(Options options);
  // Stops the flood and closes every connection.
  ~DialFlood();
  DialFlood(const DialFlood&) = delete;
  DialFlood& operator=(const DialFlood&) = delete;

  void stop();
  // Connections made (each a dial the host accepted into its queue).
  std::uint64_t dials() const { return dials_.load(); }
  // Dials per second from the start until now (or until stop()).
  double rate() const;

 private:
  void run(int dialler);

  const Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dials_{0};
  std::chrono::steady_clock::time_point started_;
  std::atomic<double> ranFor_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tavrel::testing
