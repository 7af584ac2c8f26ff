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
#include <vector>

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
  std::vector<int> threads;  // the library's own, by thread id
  // Coding with the faster settings a machine that falls behind gets (applyX265FastSettings)
  // rather than those it was opened with.
  bool fast = false;
  // The settings as the library took them at opening, read on the first switch.
  x265_param* opened = nullptr;

  // Switches between the two; false when the library refused.
  bool useFastSettings(bool fast);

  // `unsupported` when the library refuses the settings, `badParameter` when it cannot open.
  static std::expected<std::unique_ptr<X265OpenEncoder>, VideoStatus> open(int width, int height,
                                                                           int framesPerSecond, int poolThreads);
  X265OpenEncoder();
  ~X265OpenEncoder();
  X265OpenEncoder(const X265OpenEncoder&) = delete;
  X265OpenEncoder& operator=(const X265OpenEncoder&) = delete;
};

// Library encoders ready for the next session, kept on a thread of their own. The first
// pictures an encoder codes pay for its picture store: the library allocates a new picture
// and its analysis data (about 24 MiB at 1080p) for each of its first four pictures, and
// faulting those pages in made each of the first changes after a viewer attached cost three
// to six times what later ones cost (most of 100 ms a picture on a virtual machine, where a
// fault is dear). An encoder that has coded four pictures does not pay that again, so one is
// kept ready in two ways:
//   - prepared: opened and run in when a session is likely to follow (prepare()), e.g. for
//     the size of a display being made for a viewer. A session of its key that opens while
//     the preparation is under way takes it over rather than open an encoder of its own,
//     which would start later and fault in the same memory beside it: the run-in stops after
//     the picture it is coding (raised from idle priority meanwhile) and the session codes on
//     with it. A preparation that has not begun opening yet is dropped: the session opens its
//     own encoder, and a second one beside it would hold its memory for nobody.
//   - given back: a session's own encoder, as the session ends (giveBack()). A viewer that
//     leaves often comes straight back (a network change, the app brought back, another
//     display chosen); its next session then codes on a warm store. One given back before it
//     coded four pictures is run in for the rest first, as a preparation is.
// Either is handed to the next session of its key and closed after `keep`. Once no session
// is likely (dropAll()), either is closed after `linger`, long enough for a viewer coming
// straight back, or for a phone that connected to pair or to look at the computer's state
// coming back to view. Of two of one key the warmer (more of the run-in coded) is kept and
// the other closed; of two keys, the latest, except that an encoder given back never displaces
// a preparation no session has taken yet (held or under way): that one was asked for a
// session about to open, and the encoder given back is closed instead. One is held at a time,
// and one at most is being prepared or run in: with the sessions' own, the process keeps at
// most two encoders more than it has sessions, besides those closing.
// Run-ins, and closing, happen at idle priority, library threads and all, so that they take
// no core a session's frames or a file transfer want (except a preparation a viewer waits for,
// asked for as imminent: it runs at normal priority, before what was let go is closed); a session that takes an encoder over
// raises its threads back, and so does the destructor, which waits for them. A process that
// may not raise a thread back from idle priority runs them at normal priority instead, and
// there a preparation still running when a session of its key opens stops after its current
// picture and is dropped.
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
    // On the preparing thread, once a preparation's encoder is open, before anything is coded.
    std::function<void()> onOpened;
    // On the preparing thread, before each picture of a run-in (a preparation's or a given-back
    // encoder's), with the pictures it has coded.
    std::function<void(std::int64_t coded)> beforeRunInPicture;
    // On the preparing thread, once a preparation has ended, whether or not it is kept.
    std::function<void()> onPrepared;
    // On the preparing thread, once the run-in of an encoder given back has ended.
    std::function<void()> onGivenBackRunIn;
    // On a session's thread, once it has asked a preparation under way to hand over, before it
    // waits for that.
    std::function<void()> onHandOverAsked;
  };

  // `imminentWait`: how long an imminent preparation, once open, waits for its session before
  // it runs in.
  X265PreparedEncoders(int poolThreads, std::chrono::milliseconds keep, std::chrono::milliseconds linger, Hooks hooks,
                       std::chrono::milliseconds imminentWait = kImminentWait);
  ~X265PreparedEncoders();

  X265PreparedEncoders(const X265PreparedEncoders&) = delete;
  X265PreparedEncoders& operator=(const X265PreparedEncoders&) = delete;

  // Any thread; returns at once. Nothing new when one of this key is prepared or being prepared.
  // An imminent one (a viewer waits for the session) is prepared at normal priority, ahead of
  // closing what was let go and in place of a run-in of another key under way; once open it
  // waits for its session (up to `imminentWait`) before it runs in.
  void prepare(Key key, bool imminent = false);
  // The prepared encoder of this key, or none. A preparation of this key that has begun
  // opening is taken over: this waits for it to open and finish the picture it codes (at most
  // kHandOverWait, past which the preparation is abandoned and none is answered). One asked
  // for or not yet opening is dropped.
  std::unique_ptr<X265OpenEncoder> take(Key key);
  // Encoders handed to sessions so far: prepared ones, and given back ones.
  std::int64_t taken() const;
  std::int64_t takenBack() const;
  // Any thread; returns at once. A session's encoder, healthy, that it no longer codes with;
  // held for the next session of this key in place of any other, unless one of this key held
  // or being run in is warmer: then that one is kept, for as long as this one would have
  // been, and this one is closed on the preparing thread.
  void giveBack(Key key, std::unique_ptr<X265OpenEncoder> encoder);
  // Any thread; returns at once. No session is likely any more until the next prepare(): an
  // encoder held, given back later, or running in closes after `linger` (a run-in finishes
  // first); a preparation asked for is not started.
  void dropAll();

  // Pictures a prepared encoder codes before it is held: a key frame and three that follow,
  // as the first frames of a stream are.
  static constexpr int kPreparingPictures = 4;
  // The longest a session waits for a preparation it takes over: an encoder's opening and a
  // picture, many times over.
  static constexpr std::chrono::seconds kHandOverWait{3};
  // How long an imminent preparation, open, waits for its session before running in. Its
  // session opens within a few hundred milliseconds of asking (a display made, the capture
  // moved onto it), and the run-in's first picture is a key frame at a cold picture store, as
  // costly as the session's own first one (over half a second at 1180 x 2556 on a busy
  // machine): a session that came while it was coding waited for it, then coded its own. Past
  // this the session is late (a display refused, a slow desktop) and the run-in is worth it.
  static constexpr std::chrono::seconds kImminentWait{2};

  // Library encoders open in the process: the sessions', and those prepared, held or closing.
  static int openEncoders();

 private:
  struct Held {
    Key key;
    std::unique_ptr<X265OpenEncoder> encoder;
    std::chrono::steady_clock::time_point until;
    bool givenBack = false;  // else prepared
  };
  void run();
  // `encoder` is run in where it stopped (its threads lowered to idle priority when `atIdle`); a
  // new one is opened when it is null, its threads at this thread's priority.
  // An imminent one, opened, first waits for its session (imminentWait_).
  std::unique_ptr<X265OpenEncoder> openAndRunIn(Key key, std::unique_ptr<X265OpenEncoder> encoder, bool atIdle,
                                                bool imminent);
  void startThreadLocked();
  void dropHeldLocked();
  void clearRequestLocked();
  // Called by the run-in before each picture: whether to code it, stop and hand the encoder to
  // a session waiting for it, or give up (abandoned).
  enum class RunIn : std::uint8_t { carryOn, handOver, abandon };
  RunIn carryOn(const X265OpenEncoder& encoder);
  // Closes `encoder` on the preparing thread. Closing waits for the library's threads: once
  // the owner waits for the end, they are raised back from idle priority first, as a machine
  // kept busy would otherwise leave them no time to end in.
  void close(std::unique_ptr<X265OpenEncoder> encoder);

  const int poolThreads_;
  const std::chrono::milliseconds keep_;
  const std::chrono::milliseconds linger_;
  const Hooks hooks_;
  const std::chrono::milliseconds imminentWait_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Wakes a session waiting to take a preparation over as the preparation ends.
  std::condition_variable settled_;
  std::optional<Key> requested_;
  bool requestedImminent_ = false;
  std::unique_ptr<X265OpenEncoder> requestedGivenBack_;  // to run in for requested_, if any
  std::optional<Key> preparing_;
  bool preparingGivenBack_ = false;  // the one under way is an encoder given back, run in
  std::int64_t preparingCoded_ = 0;
  bool abandoned_ = false;
  // The preparation under way has begun opening its encoder (past the hook before it).
  bool preparationOpening_ = false;
  // A session waits to take the preparation under way over.
  bool handOver_ = false;
  bool idleRunIns_ = false;  // set as the preparing thread starts
  int preparingThreadId_ = 0;
  std::vector<int> runInThreads_;  // the library threads of the encoder being run in
  std::optional<Held> held_;
  std::vector<std::unique_ptr<X265OpenEncoder>> dropped_;  // let go, closing on the preparing thread
  std::int64_t taken_ = 0;
  std::int64_t takenBack_ = 0;
  bool sessionLikely_ = true;  // false from dropAll() to the next prepare()
  bool stopping_ = false;
  std::thread thread_;  // started by the first prepare()
};

}  // namespace tavrel
