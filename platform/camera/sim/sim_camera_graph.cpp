#include "platform/camera/sim/sim_camera_graph.h"

#include <tuple>
#include <utility>

namespace tavrel {

struct SimVirtualCameraNode;
struct SimLocalCameraFeed;

struct SimCameraGraph::Shared {
  explicit Shared(const Clock& c) : clock(c) {}
  const Clock& clock;
  mutable std::mutex lock;
  std::optional<CameraGraphError> publishFailure;
  std::uint32_t nextID = 40;
  std::size_t publications = 0;
  // The node published last, while it lives.
  SimVirtualCameraNode* node = nullptr;
  std::optional<std::string> localName;
  SimLocalCameraFeed* feed = nullptr;
};

struct SimVirtualCameraNode final : public VirtualCameraNode {
  SimVirtualCameraNode(std::shared_ptr<SimCameraGraph::Shared> s, const VirtualCameraSpec& spec, std::uint32_t id)
      : shared(std::move(s)), pictures(spec.description, spec.defaultStatusMessage), id(id) {}
  ~SimVirtualCameraNode() override {
    std::lock_guard guard(shared->lock);
    if (shared->node == this) shared->node = nullptr;
  }
  std::optional<std::uint32_t> deviceID() const override {
    std::lock_guard guard(shared->lock);
    return id;
  }
  void present(std::shared_ptr<const PixelBuffer> picture) override {
    pictures.present(std::move(picture), shared->clock.monotonicNow());
  }
  void setStatusMessage(const std::string& message) override { pictures.setStatusMessage(message); }
  VirtualCameraState state() const override {
    std::lock_guard guard(shared->lock);
    return current;
  }
  void observe(std::function<void(const VirtualCameraState&)> o) override {
    std::lock_guard guard(shared->lock);
    observer = std::move(o);
  }
  // Outside the lock: the observer may call back in.
  void change(VirtualCameraState next) {
    std::function<void(const VirtualCameraState&)> told;
    {
      std::lock_guard guard(shared->lock);
      if (next == current) return;
      current = next;
      told = observer;
    }
    pictures.setStreamingClients(next.streamingClients);
    if (told) told(next);
  }

  std::shared_ptr<SimCameraGraph::Shared> shared;
  VirtualCameraPictures pictures;
  std::optional<std::uint32_t> id;
  VirtualCameraState current;
  std::function<void(const VirtualCameraState&)> observer;
};

struct SimLocalCameraFeed final : public LocalCameraFeed {
  SimLocalCameraFeed(std::shared_ptr<SimCameraGraph::Shared> s, std::string n, LocalCameraCallbacks c)
      : shared(std::move(s)), name(std::move(n)), callbacks(std::move(c)) {}
  ~SimLocalCameraFeed() override {
    std::lock_guard guard(shared->lock);
    if (shared->feed == this) shared->feed = nullptr;
  }
  std::string cameraName() const override { return name; }
  std::shared_ptr<SimCameraGraph::Shared> shared;
  std::string name;
  LocalCameraCallbacks callbacks;
};

SimCameraGraph::SimCameraGraph(const Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}
SimCameraGraph::~SimCameraGraph() = default;

std::expected<std::unique_ptr<VirtualCameraNode>, CameraGraphError> SimCameraGraph::publishVirtualCamera(
    const VirtualCameraSpec& spec) {
  std::lock_guard guard(shared_->lock);
  if (shared_->publishFailure) return std::unexpected(*shared_->publishFailure);
  auto node = std::make_unique<SimVirtualCameraNode>(shared_, spec, shared_->nextID++);
  shared_->node = node.get();
  ++shared_->publications;
  return node;
}

std::expected<std::unique_ptr<LocalCameraFeed>, CameraGraphError> SimCameraGraph::openLocalCamera(
    const std::string& /*excludedNodeName*/, LocalCameraCallbacks callbacks) {
  std::lock_guard guard(shared_->lock);
  if (!shared_->localName) return std::unexpected(CameraGraphError{CameraGraphError::Kind::noCamera, "no camera"});
  auto feed = std::make_unique<SimLocalCameraFeed>(shared_, *shared_->localName, std::move(callbacks));
  shared_->feed = feed.get();
  return feed;
}

std::expected<void, CameraGraphError> SimCameraGraph::checkAccess() {
  std::lock_guard guard(shared_->lock);
  if (shared_->publishFailure) return std::unexpected(*shared_->publishFailure);
  return {};
}

void SimCameraGraph::failPublishing(std::optional<CameraGraphError> error) {
  std::lock_guard guard(shared_->lock);
  shared_->publishFailure = std::move(error);
}

void SimCameraGraph::dropVirtualCamera() {
  std::lock_guard guard(shared_->lock);
  if (shared_->node) shared_->node->id.reset();
}

void SimCameraGraph::startReader(std::optional<std::pair<int, int>> size) {
  SimVirtualCameraNode* node = nullptr;
  VirtualCameraState next;
  {
    std::lock_guard guard(shared_->lock);
    node = shared_->node;
    if (!node) return;
    next = node->current;
  }
  ++next.streamingClients;
  if (size) std::tie(next.width, next.height) = *size;
  node->change(next);
}

void SimCameraGraph::stopReader() {
  SimVirtualCameraNode* node = nullptr;
  VirtualCameraState next;
  {
    std::lock_guard guard(shared_->lock);
    node = shared_->node;
    if (!node || node->current.streamingClients == 0) return;
    next = node->current;
  }
  --next.streamingClients;
  node->change(next);
}

std::optional<VirtualCameraPictures::Picture> SimCameraGraph::readerPicture() {
  SimVirtualCameraNode* node = nullptr;
  VirtualCameraState state;
  {
    std::lock_guard guard(shared_->lock);
    node = shared_->node;
    if (!node) return std::nullopt;
    state = node->current;
  }
  return node->pictures.pictureAt(shared_->clock.monotonicNow(), state.width, state.height);
}

std::optional<VirtualCameraState> SimCameraGraph::published() const {
  std::lock_guard guard(shared_->lock);
  if (!shared_->node) return std::nullopt;
  return shared_->node->current;
}

std::optional<std::string> SimCameraGraph::publishedStatusMessage() const {
  std::lock_guard guard(shared_->lock);
  if (!shared_->node) return std::nullopt;
  return shared_->node->pictures.statusMessage();
}

std::size_t SimCameraGraph::publications() const {
  std::lock_guard guard(shared_->lock);
  return shared_->publications;
}

void SimCameraGraph::setLocalCamera(std::optional<std::string> name) {
  std::lock_guard guard(shared_->lock);
  shared_->localName = std::move(name);
}

void SimCameraGraph::feedLocalCamera(std::shared_ptr<const PixelBuffer> picture) {
  std::function<void(std::shared_ptr<const PixelBuffer>)> told;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->feed) told = shared_->feed->callbacks.onPicture;
  }
  if (told) told(std::move(picture));
}

void SimCameraGraph::endLocalCamera(const CameraGraphError& error) {
  std::function<void(const CameraGraphError&)> told;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->feed) return;
    told = std::exchange(shared_->feed->callbacks.onEnded, nullptr);
    shared_->feed->callbacks.onPicture = nullptr;
  }
  if (told) told(error);
}

bool SimCameraGraph::isLocalCameraRead() const {
  std::lock_guard guard(shared_->lock);
  return shared_->feed != nullptr;
}

}  // namespace tavrel
