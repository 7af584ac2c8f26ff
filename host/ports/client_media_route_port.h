#pragma once

#include <optional>

#include "core/models/video_frame_data.h"

namespace tavrel {

// One client's video road to the wire, bound to that client and its transport when the
// session first learns which transport carries it, so a frame goes out without asking again.
// Both transports implement it; the session's pipeline closures hold one per client.
class ClientMediaRoutePort {
 public:
  virtual ~ClientMediaRoutePort() = default;

  // The encode queue: one video frame; dropped while the transport has no media route for the
  // client (media not allowed yet, or the client gone).
  virtual void sendVideo(const VideoFrameData& frame) = 0;
  // Any thread: the client's video frames still on the wire; none where the transport does not
  // count them or has no route.
  virtual std::optional<int> wireVideoDepth() = 0;
};

}  // namespace tavrel
