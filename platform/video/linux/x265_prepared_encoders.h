#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/video/video_status.h"

struct x265_param;
struct x265_encoder;

namespace tavrel {

// One open library encoder with the settings every session uses (applyX265SessionSettings).
struct X265OpenEncoder {
  x265_param* param = nullptr;
  x265_encoder* encoder = nullptr;
  std::string pools;  // param->numaPools points into it, so the record is never moved
  std::int64_t nextPts = 0;

  // `unsupported` when the library refuses the settings, `badParameter` when it cannot open.
  static std::expected<std::unique_ptr<X265OpenEncoder>, VideoStatus> open(int width, int height,
                                                                           int framesPerSecond, int poolThreads);
  X265OpenEncoder();
  ~X265OpenEncoder();
  X265OpenEncoder(const X265OpenEncoder&) = delete;
  X265OpenEncoder& operator=(const X265OpenEncoder&) = delete;
};

// Library encoders opened and run in ahead of a session, on a thread of their own. The first
// pictures an encoder codes pay for its picture store: the library allocates and faults in its
// frames and analysis buffers as it first needs them, which made the first changes after a
// viewer attached cost two to three times what later ones cost. An encoder that has coded a
// few pictures does not pay that again, so one is prepared when a session is likely to follow
// and handed to the session of that size when it opens.
//
// Nobody ever waits for a preparation: a session that opens while one is still running opens
// its own encoder, and the preparation stops after the picture it is coding and is dropped. An encoder nobody takes is
// closed after `keep`. At most one is prepared or held at a time.
class X265PreparedEncoders {
 public:
  struct Key {
    int width = 0;  // coded size
    int height = 0;
    int framesPerSecond = 0;
    bool operator==(const Key&) const = default;
  };
  struct Hooks {
    // On the preparing thread, before an encoder is opened (tests hold a preparation there).
    std::function<void()> beforePreparing;
    // On the preparing thread, once a preparation has ended, whether or not it is kept.
    std::function<void()> onPrepared;
  };

  X265PreparedEncoders(int poolThreads, std::chrono::milliseconds keep, Hooks hooks);
  ~X265PreparedEncoders();

  X265PreparedEncoders(const X265PreparedEncoders&) = delete;
  X265PreparedEncoders& operator=(const X265PreparedEncoders&) = delete;

  // Any thread; returns at once. Nothing new when one of this key is prepared or being prepared.
  void prepare(Key key);
  // The prepared encoder of this key, or none; never waits. A preparation of this key still
  // running is abandoned.
  std::unique_ptr<X265OpenEncoder> take(Key key);
  // Encoders handed to sessions so far.
  std::int64_t taken() const;
  // Any thread; returns at once. The held encoder is no longer handed out and closes on the
  // preparing thread; a preparation still running is abandoned and one asked for is not
  // started.
  void dropAll();

  // Pictures a prepared encoder codes before it is held: a key frame and three that follow,
  // as the first frames of a stream are.
  static constexpr int kPreparingPictures = 4;

 private:
  struct Held {
    Key key;
    std::unique_ptr<X265OpenEncoder> encoder;
    std::chrono::steady_clock::time_point until;
  };
  void run();
  std::unique_ptr<X265OpenEncoder> openAndRunIn(Key key) const;
  bool abandoned() const;

  const int poolThreads_;
  const std::chrono::milliseconds keep_;
  const Hooks hooks_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Key> requested_;
  std::optional<Key> preparing_;
  bool abandoned_ = false;
  std::optional<Held> held_;
  std::optional<Held> dropped_;  // let go by dropAll(), closing on the preparing thread
  std::int64_t taken_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started by the first prepare()
};

}  // namespace tavrel
