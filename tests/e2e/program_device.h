#pragma once

// A device driven from the test's own process through the reference client's library, for
// what the client program does not do (messages of the test's choosing, many tries quickly).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/thread_pool.h"
#include "core/protocol/node_key.h"
#include "platform/net/linux/asio_socket_factory.h"
#include "tools/tavrel-client/phone_identity.h"
#include "tools/tavrel-client/tavrel_client.h"

namespace tavrel::testing {

using namespace std::chrono_literals;

// A device driven from this process, for what the client program does not do. Each callback
// wakes the waits, which look again at what the client reported.
class Device {
 public:
  explicit Device(NodeKey identity)
      : identity_(std::move(identity)), pool_(2), sockets_(pool_.ioContext()), queue_(pool_, "quolm.tavrel.test.dev") {}
  ~Device() {
    if (client_) client_->close();
    queue_.sync([] {});
  }
  // The device of the identity kept in `identity`, dialling the host's LAN port as `name`: it
  // answers the greeting and runs the session handshake. None when the identity cannot be read.
  static std::unique_ptr<Device> dial(const std::filesystem::path& identity, std::uint16_t port,
                                      const std::string& name) {
    auto key = loadOrCreatePhoneIdentity(identity);
    if (!key) return nullptr;
    auto device = std::make_unique<Device>(std::move(*key));
    auto client = device->make();
    ClientCapabilities caps;
    caps.deviceName = name;
    client->setCapabilities(caps);
    client->connect({"127.0.0.1", port});
    return device;
  }
  std::shared_ptr<TavrelClient> client() const { return client_; }

  std::shared_ptr<TavrelClient> make() {
    client_ = TavrelClient::make(queue_, sockets_, identity_);
    TavrelClient::Callbacks callbacks;
    callbacks.onMessage = [this](const TavrelMessage& message, bool) {
      if (!message.is<msg::Ping>()) changed([&] { received_.emplace_back(message.typeName()); });
    };
    callbacks.onStateChange = [this](TavrelClient::State) { changed([] {}); };
    callbacks.onLANPhaseChange = [this](TavrelClient::LANPhase) { changed([] {}); };
    callbacks.onClosed = [this](const std::string& reason) { changed([&] { closed_ = reason; }); };
    client_->setCallbacks(std::move(callbacks));
    return client_;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::optional<std::string> awaitClose(std::chrono::seconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return closed_.has_value(); });
    return closed_;
  }
  bool awaitReady() { return await([&] { return client_->state() == TavrelClient::State::ready; }); }
  bool awaitArmed(std::chrono::milliseconds deadline = 20s) {
    return await([&] { return client_->lanPhase() == TavrelClient::LANPhase::armed; }, deadline);
  }

 private:
  template <class F>
  void changed(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <class F>
  bool await(F reached, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, reached);
  }

  NodeKey identity_;
  ThreadPool pool_;
  AsioSocketFactory sockets_;
  SerialQueue queue_;
  std::shared_ptr<TavrelClient> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::optional<std::string> closed_;
};

}  // namespace tavrel::testing
