#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

// The process-wide in-memory ring of numbered log lines that the session log recorder
// drains. Lines leave it by age (70 s) and, so that a flood of tiny lines cannot exhaust
// memory, by count; both losses show up as `missed` to the reader.
class TavrelLogTee {
 public:
  struct Line {
    std::uint64_t seq = 0;
    double date = 0;  // seconds since 2001-01-01 UTC
    std::string text;
    bool operator==(const Line&) const = default;
  };
  struct ReadResult {
    std::vector<Line> lines;
    std::int64_t missed = 0;
    bool operator==(const ReadResult&) const = default;
  };
  using Wake = std::function<void()>;

  static constexpr double maxAge = 70.0;
  static constexpr std::size_t maxLines = 200'000;

  // The ring itself, usable on its own so that tests can drive dates and limits.
  class State {
   public:
    explicit State(std::size_t lineLimit = maxLines) : lineLimit_(lineLimit) {}
    void append(std::string text, double now);
    ReadResult read(std::uint64_t cursor, double since);
    void setWake(Wake wake);

    std::size_t storedCount() const;  // live and dead entries
    std::size_t head() const;

   private:
    mutable std::mutex lock_;
    std::vector<Line> lines_;
    std::size_t head_ = 0;
    std::uint64_t nextSeq_ = 1;
    Wake wake_;
    bool wakePending_ = false;
    std::size_t lineLimit_;
  };

  static void append(std::string text);
  static ReadResult read(std::uint64_t after, double since);
  static void setWake(Wake wake);

  TavrelLogTee() = delete;

 private:
  static State& shared();
};

}  // namespace tavrel
