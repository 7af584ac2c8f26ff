#pragma once

// A tap between the host and its peer-to-peer connections: it records every stream the host
// opens (its priority, its writes, whether it was finished or reset) and may hold stream
// opens at a gate, so that frames can be caught while they wait for their stream. Free of
// the test framework, so benchmarks use it too.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/first_answer.h"
#include "base/task.h"
#include "platform/p2p/p2p.h"

namespace tavrel::testing {

// What the host did with the streams it opened.
struct StreamTap {
  struct Opened {
    std::vector<std::int32_t> priorities;
    std::vector<ByteBuffer> writes;  // each writeAll's bytes, sharing the writer's storage
    std::optional<std::uint64_t> resetCode;
    bool finished = false;
  };

  std::mutex lock;
  std::vector<std::shared_ptr<Opened>> opened;  // in the order the opens completed
  int openCalls = 0;
  // While closed, every open waits at the gate; opened with false, the waiting opens fail.
  bool gateClosed = false;
  std::vector<FirstAnswer<bool>> waiting;

  void closeGate() {
    std::lock_guard guard(lock);
    gateClosed = true;
  }
  void openGate(bool succeed = true) {
    std::vector<FirstAnswer<bool>> held;
    {
      std::lock_guard guard(lock);
      gateClosed = false;
      held.swap(waiting);
    }
    for (const auto& answer : held) answer.settle(succeed);
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return opened.size();
  }
  std::shared_ptr<Opened> at(std::size_t index) {
    std::lock_guard guard(lock);
    return opened.at(index);
  }
};

class TapSendStream final : public P2PSendStream {
 public:
  TapSendStream(std::shared_ptr<P2PSendStream> inner, std::shared_ptr<StreamTap> tap,
                std::shared_ptr<StreamTap::Opened> record)
      : inner_(std::move(inner)), tap_(std::move(tap)), record_(std::move(record)) {}
  std::uint64_t id() const override { return inner_->id(); }
  Task<P2PResult<void>> writeAll(ByteBuffer bytes) override {
    {
      std::lock_guard guard(tap_->lock);
      record_->writes.push_back(bytes);
    }
    return inner_->writeAll(std::move(bytes));
  }
  P2PResult<void> setPriority(std::int32_t priority) override {
    {
      std::lock_guard guard(tap_->lock);
      record_->priorities.push_back(priority);
    }
    return inner_->setPriority(priority);
  }
  P2PResult<void> finish() override {
    {
      std::lock_guard guard(tap_->lock);
      record_->finished = true;
    }
    return inner_->finish();
  }
  P2PResult<void> reset(std::uint64_t code) override {
    {
      std::lock_guard guard(tap_->lock);
      record_->resetCode = code;
    }
    return inner_->reset(code);
  }
  Task<P2PResult<std::optional<std::uint64_t>>> stopped() override { return inner_->stopped(); }
  bool hasPendingData() const override { return inner_->hasPendingData(); }

 private:
  std::shared_ptr<P2PSendStream> inner_;
  std::shared_ptr<StreamTap> tap_;
  std::shared_ptr<StreamTap::Opened> record_;
};

class TapConnection final : public P2PConnection {
 public:
  TapConnection(std::shared_ptr<P2PConnection> inner, std::shared_ptr<StreamTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  const std::string& remoteID() const override { return inner_->remoteID(); }
  const Bytes& alpn() const override { return inner_->alpn(); }
  void close(std::uint64_t code, ByteView reason) override { inner_->close(code, reason); }
  Task<std::optional<P2PCloseReason>> closed() override { return inner_->closed(); }
  std::optional<P2PCloseReason> closeReason() const override { return inner_->closeReason(); }
  Task<P2PResult<P2PStreamPair>> acceptBi() override { return inner_->acceptBi(); }
  Task<P2PResult<std::shared_ptr<P2PRecvStream>>> acceptUni() override { return inner_->acceptUni(); }
  Task<P2PResult<P2PStreamPair>> openBi() override { return inner_->openBi(); }
  Task<P2PResult<std::shared_ptr<P2PSendStream>>> openUni() override { return open(inner_, tap_); }
  Task<P2PResult<ByteBuffer>> readDatagram() override { return inner_->readDatagram(); }
  P2PResult<void> sendDatagram(ByteBuffer datagram) override { return inner_->sendDatagram(std::move(datagram)); }
  std::optional<std::size_t> maxDatagramSize() const override { return inner_->maxDatagramSize(); }
  std::size_t datagramSendBufferSpace() const override { return inner_->datagramSendBufferSpace(); }
  P2PConnectionTotals totals() const override { return inner_->totals(); }
  std::vector<P2PPathInfo> paths() const override { return inner_->paths(); }

 private:
  static Task<P2PResult<std::shared_ptr<P2PSendStream>>> open(std::shared_ptr<P2PConnection> inner,
                                                              std::shared_ptr<StreamTap> tap) {
    std::optional<FirstAnswer<bool>> gate;
    {
      std::lock_guard guard(tap->lock);
      ++tap->openCalls;
      if (tap->gateClosed) {
        gate.emplace(false);
        tap->waiting.push_back(*gate);
      }
    }
    if (gate) {
      const bool pass = co_await *gate;
      if (!pass) co_return std::unexpected(P2PError::of(P2PErrorKind::connectionClosed, "held at the tap"));
    }
    auto made = co_await inner->openUni();
    if (!made) co_return made;
    auto record = std::make_shared<StreamTap::Opened>();
    {
      std::lock_guard guard(tap->lock);
      tap->opened.push_back(record);
    }
    co_return std::make_shared<TapSendStream>(*made, tap, record);
  }

  std::shared_ptr<P2PConnection> inner_;
  std::shared_ptr<StreamTap> tap_;
};

}  // namespace tavrel::testing
