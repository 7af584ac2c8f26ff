#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

// The process-wide in-memory ring of numbered log lines that the session log recorder
// drains. Lines leave it by age (70 s) and, so that a flood cannot exhaust memory, by count
// and by bytes held; every loss shows up as `missed` to the reader. What leaves is given
// back at once, and the storage shrinks again once a flood is over.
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
  // Text and bookkeeping of the lines held.
  static constexpr std::size_t maxBytes = 16u * 1024u * 1024u;
  static constexpr std::size_t lineOverheadBytes = sizeof(std::uint64_t) + sizeof(double) + sizeof(std::string);

  // The ring itself, usable on its own so that tests can drive dates and limits.
  class State {
   public:
    explicit State(std::size_t lineLimit = maxLines, std::size_t byteLimit = maxBytes)
        : lineLimit_(lineLimit), byteLimit_(byteLimit) {}
    void append(std::string text, double now);
    ReadResult read(std::uint64_t cursor, double since);
    void setWake(Wake wake);

    std::size_t storedCount() const;  // live and dead entries
    std::size_t head() const;
    std::size_t heldBytes() const;      // of the live lines
    std::size_t capacityBytes() const;  // what the storage itself holds on to

   private:
    static std::size_t costOf(const Line& line) { return lineOverheadBytes + line.text.capacity(); }
    void dropFrontLocked();
    void compactLocked();

    mutable std::mutex lock_;
    std::vector<Line> lines_;
    std::size_t head_ = 0;
    std::uint64_t nextSeq_ = 1;
    Wake wake_;
    bool wakePending_ = false;
    std::size_t lineLimit_;
    std::size_t byteLimit_;
    std::size_t bytes_ = 0;
  };

  static void append(std::string text);
  static ReadResult read(std::uint64_t after, double since);
  static void setWake(Wake wake);

  TavrelLogTee() = delete;

 private:
  static State& shared();
};

}  // namespace tavrel
