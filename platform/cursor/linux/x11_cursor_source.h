#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/cursor/cursor_change_relay.h"
#include "platform/cursor/cursor_source.h"

struct _XDisplay;

namespace tavrel {

// The pointer of an X display through XFixes: its image from XFixesGetCursorImage, its changes
// from the cursor notices XFixesSelectCursorInput asks the server for, its place from
// XQueryPointer on the root window. Two connections: one a thread reads the notices from, one
// for the questions (under a lock), so an answer never waits behind a notice or the other way
// round. The root window's pixels are the desktop's points: the image's pixel scale is 1.
class X11CursorSource final : public CursorSource {
 public:
  // `displayName` null means $DISPLAY. Null when the server cannot be reached or offers no
  // XFIXES extension.
  static std::shared_ptr<X11CursorSource> open(const char* displayName);
  ~X11CursorSource() override;

  std::optional<CursorImage> currentImage() override;
  std::optional<CursorPoint> position() override;
  void startWatching(Executor& executor, std::function<void()> onChange) override;
  void stopWatching() override;

 private:
  X11CursorSource(_XDisplay* queries, _XDisplay* notices, int noticeEvent, int wakeFd);
  void watch();

  std::mutex queryLock_;
  _XDisplay* queries_;
  _XDisplay* notices_;
  const int noticeEvent_;
  const int wakeFd_;
  CursorChangeRelay relay_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace tavrel
