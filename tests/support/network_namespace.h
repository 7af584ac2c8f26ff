#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace tavrel::testing {

// A network namespace made by a test, with its loopback up: a test host whose interfaces
// and multicast traffic the machine's own interfaces never see. Links between test hosts
// are veth pairs created inside the namespaces, so nothing is ever added to the machine's
// own namespace. Destruction deletes the namespace and with it every link.
//
// Needs root and the ip tool; create() says why it cannot, for a test to skip with.
class NetworkNamespace {
 public:
  static std::expected<std::unique_ptr<NetworkNamespace>, std::string> create(const std::string& prefix);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }

  // `argv` as run inside the namespace (ip netns exec, which also gives it a mount namespace
  // of its own: mounts it makes stay private to it).
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  CommandResult exec(const std::vector<std::string>& argv, const EnvironmentOverrides& environment = {},
                     double timeoutSeconds = 10.0) const;

  // Runs `body` on a thread that has entered the namespace and waits for it; false when the
  // thread could not enter (then `body` did not run). Sockets opened there belong to the
  // namespace for good, whichever thread later uses them.
  bool run(const std::function<void()>& body) const;

  // A veth pair: `localInterface` here with `localCidr` ("10.77.0.1/24"), `remoteInterface`
  // in `other` with `remoteCidr`; both up with multicast on.
  std::expected<void, std::string> linkTo(const NetworkNamespace& other, const std::string& localInterface,
                                          const std::string& localCidr, const std::string& remoteInterface,
                                          const std::string& remoteCidr) const;

  // This namespace as a router: forwards IPv4 between its interfaces.
  std::expected<void, std::string> enableForwarding() const;
  // Sends everything off-link through `gateway`.
  std::expected<void, std::string> defaultRoute(const std::string& gateway) const;
  // Runs an nftables script inside (the nft tool must be installed; see nftMissing()).
  std::expected<void, std::string> nft(const std::string& script) const;
  static std::optional<std::string> nftMissing();

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace tavrel::testing
