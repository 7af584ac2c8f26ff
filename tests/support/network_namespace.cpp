#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <thread>

namespace tavrel::testing {

namespace {

std::expected<void, std::string> check(const CommandResult& result, const std::string& what) {
  if (result.exitCode == 0) return {};
  return std::unexpected(what + " failed (" + result.summary() + ")");
}

// Namespaces this helper made for test processes that died before they could delete them
// (a crash skips destructors). Only names of our own pattern whose process is gone.
void removeStaleNamespaces() {
  const auto listed = runCommand({"ip", "netns", "list"});
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind("tavrel-", 0) != 0) continue;
    const auto counterDash = name.rfind('-');
    const auto pidDash = counterDash == std::string::npos ? std::string::npos : name.rfind('-', counterDash - 1);
    if (pidDash == std::string::npos) continue;
    const std::string pidText = name.substr(pidDash + 1, counterDash - pidDash - 1);
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(pidText));
    if (::kill(owner, 0) != 0 && errno == ESRCH) runCommand({"ip", "netns", "del", name});
  }
}

}  // namespace

std::expected<std::unique_ptr<NetworkNamespace>, std::string> NetworkNamespace::create(const std::string& prefix) {
  if (::geteuid() != 0) return std::unexpected("network namespaces need root");
  if (!programPath("ip")) return std::unexpected("the ip tool (iproute2) is not installed");
  removeStaleNamespaces();
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart.
  std::string name = "tavrel-" + prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto added = runCommand({"ip", "netns", "add", name});
  if (added.exitCode != 0) return std::unexpected("this machine does not allow network namespaces (" + added.summary() + ")");
  std::unique_ptr<NetworkNamespace> space(new NetworkNamespace(std::move(name)));
  if (auto up = check(runCommand({"ip", "-n", space->name_, "link", "set", "lo", "up"}), "bringing lo up"); !up) {
    return std::unexpected(up.error());
  }
  return space;
}

NetworkNamespace::~NetworkNamespace() { runCommand({"ip", "netns", "del", name_}); }

std::vector<std::string> NetworkNamespace::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  for (const auto& argument : argv) {
    // ip execs by PATH; daemons in sbin are named by their full path so any PATH finds them.
    full.push_back(&argument == &argv.front() ? programPath(argument).value_or(argument) : argument);
  }
  return full;
}

CommandResult NetworkNamespace::exec(const std::vector<std::string>& argv, const EnvironmentOverrides& environment,
                                     double timeoutSeconds) const {
  return runCommand(inside(argv), environment, timeoutSeconds);
}

bool NetworkNamespace::run(const std::function<void()>& body) const {
  bool entered = false;
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
  worker.join();
  return entered;
}

std::expected<void, std::string> NetworkNamespace::linkTo(const NetworkNamespace& other, const std::string& localInterface,
                                                         const std::string& localCidr, const std::string& remoteInterface,
                                                         const std::string& remoteCidr) const {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", name_, "link", "add", localInterface, "type", "veth", "peer", "name", remoteInterface, "netns",
       other.name_},
      {"ip", "-n", name_, "addr", "add", localCidr, "dev", localInterface},
      {"ip", "-n", other.name_, "addr", "add", remoteCidr, "dev", remoteInterface},
      {"ip", "-n", name_, "link", "set", localInterface, "multicast", "on", "up"},
      {"ip", "-n", other.name_, "link", "set", remoteInterface, "multicast", "on", "up"},
  };
  for (const auto& step : steps) {
    if (auto done = check(runCommand(step), step[3] + " " + step[4]); !done) return done;
  }
  return {};
}

std::expected<void, std::string> NetworkNamespace::enableForwarding() const {
  return check(exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), "enabling forwarding in " + name_);
}

std::expected<void, std::string> NetworkNamespace::defaultRoute(const std::string& gateway) const {
  return check(runCommand({"ip", "-n", name_, "route", "add", "default", "via", gateway}), "default route in " + name_);
}

std::expected<void, std::string> NetworkNamespace::nft(const std::string& script) const {
  return check(exec({"nft", script}), "nft in " + name_);
}

std::optional<std::string> NetworkNamespace::nftMissing() {
  if (!programPath("nft")) return "the nft tool (nftables) is not installed";
  return std::nullopt;
}

}  // namespace tavrel::testing
