#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "core/models/client_capabilities.h"
#include "core/models/data_saver_mode.h"
#include "core/models/display_info.h"
#include "core/models/geometry.h"
#include "host/capture/dirty_notebook.h"
#include "host/ports/desktop_services.h"

namespace tavrel {

class TavrelMessage;

// One client's backdrop stills: the picture of the whole display a peep-mode client keeps
// behind its live peep. It answers a request "unchanged" when the client's still is still
// good, keeps a request that comes before any frame for the first frame, and runs one still
// encode at a time on its own queue (what is asked meanwhile is served by one more encode of
// the newest picture). The notebook of changes since the client's still is shared with the
// pipeline's crops.
//
// Threads: bound to the main executor; offerFrame may be called from any thread and hands
// the frame over by a post when a request waits for it.
class PipelineBackdropStills final : public std::enable_shared_from_this<PipelineBackdropStills> {
 public:
  struct Callbacks {
    // Any thread: the display the client watches.
    std::function<std::optional<DisplayInfo>()> display;
    // Main: the capture surface's latest full-display picture, none before the first frame.
    std::function<std::shared_ptr<const PixelBuffer>()> latestPicture;
    // Main: one control message for the client.
    std::function<void(const TavrelMessage&)> sendControl;
    // Main: the data-saver mode the still is made for.
    std::function<DataSaverMode()> dataSaverMode;
    // Main: the display size in points the crops work in (the notebook's measure).
    std::function<Size()> cropDisplaySize;
    // Main: the client now shows the still it was sent last.
    std::function<void()> onStillShown;
  };

  static std::shared_ptr<PipelineBackdropStills> make(std::string logPrefix, Executor& main,
                                                      std::unique_ptr<SerialExecutor> stillQueue,
                                                      std::shared_ptr<DirtyNotebook> notebook, Callbacks callbacks);

  PipelineBackdropStills(const PipelineBackdropStills&) = delete;
  PipelineBackdropStills& operator=(const PipelineBackdropStills&) = delete;

  // The capture's still cache, which makes the stills.
  void bindCache(std::shared_ptr<HostBackdropCache> cache);
  // Keeps the best still format of those the client accepts.
  void applyFormats(BackdropFormats accepted);
  BackdropFormats format() const;

  // The client asks for a still of the whole display.
  void request();
  // The client shows the still of `generation`.
  void applied(std::uint32_t generation);
  // Whether a request can be answered "unchanged" now (latches the reuse when it can).
  std::optional<std::uint32_t> reuseGeneration();
  bool encodeInFlight() const;

  // Any thread: a full-display frame; it serves a request that waits for one.
  void offerFrame(const std::shared_ptr<const PixelBuffer>& picture);

 private:
  struct Token {};

 public:
  PipelineBackdropStills(Token, std::string logPrefix, Executor& main, std::unique_ptr<SerialExecutor> stillQueue,
                         std::shared_ptr<DirtyNotebook> notebook, Callbacks callbacks);

 private:
  struct StillRequest {
    std::shared_ptr<const PixelBuffer> picture;
    Size displayPoints;
  };
  void fulfilFromFrame(std::shared_ptr<const PixelBuffer> picture);
  void encodeStill(StillRequest request);
  void runStillEncode(StillRequest request);
  void finishStillEncode(std::optional<HostBackdropCache::Encoded> encoded, Size displayPoints);
  Size cropDisplaySize() const { return callbacks_.cropDisplaySize ? callbacks_.cropDisplaySize() : Size{}; }
  void send(const TavrelMessage& message) const;

  const std::string logPrefix_;
  Executor& main_;
  const std::unique_ptr<SerialExecutor> stillQueue_;
  const std::shared_ptr<DirtyNotebook> notebook_;
  const Callbacks callbacks_;

  // Main.
  std::shared_ptr<HostBackdropCache> cache_;
  BackdropFormats format_ = BackdropFormats::jpeg;
  bool encodeInFlight_ = false;
  std::optional<StillRequest> coalesced_;
  // A request waiting for the first frame; the capture's thread takes it.
  std::atomic<bool> requestWaiting_{false};
};

}  // namespace tavrel
