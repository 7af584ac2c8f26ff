#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrel {

// The connection status a front end shows. `connected` carries the connected peers' names,
// `failed` a failure text; the other cases carry nothing.
class ConnectionState {
 public:
  enum class Case { connected, failed, disconnected, browsing, advertising, connecting, waking };

  static ConnectionState connected(std::vector<std::string> peerNames) {
    return ConnectionState(Case::connected, std::move(peerNames), {});
  }
  // One peer. (A separate name, since a braced pair of texts would otherwise also convert to
  // one string through its iterator-pair constructor.)
  static ConnectionState connectedTo(std::string peerName) {
    return connected(std::vector<std::string>{std::move(peerName)});
  }
  static ConnectionState failed(std::string text) { return ConnectionState(Case::failed, {}, std::move(text)); }
  static ConnectionState disconnected() { return ConnectionState(Case::disconnected); }
  static ConnectionState browsing() { return ConnectionState(Case::browsing); }
  static ConnectionState advertising() { return ConnectionState(Case::advertising); }
  static ConnectionState connecting() { return ConnectionState(Case::connecting); }
  static ConnectionState waking() { return ConnectionState(Case::waking); }

  Case which() const { return which_; }
  // Empty unless `connected`.
  const std::vector<std::string>& peerNames() const { return peerNames_; }
  // Empty unless `failed`.
  const std::string& failureText() const { return failureText_; }

  // What the status line says, e.g. "Connected to 3 devices"; a failure shows the sentence a
  // user can act on, not the raw failure text.
  std::string label() const;
  // Connected to at least one peer; `connected` with no names is not.
  bool isConnected() const { return which_ == Case::connected && !peerNames_.empty(); }

  bool operator==(const ConnectionState&) const = default;

 private:
  explicit ConnectionState(Case which, std::vector<std::string> peerNames = {}, std::string failureText = {})
      : which_(which), peerNames_(std::move(peerNames)), failureText_(std::move(failureText)) {}

  Case which_;
  std::vector<std::string> peerNames_;
  std::string failureText_;
};

}  // namespace tavrel
