#include "platform/overlay/sim/sim_overlay_windows.h"

namespace tavrel {

namespace {

class SimOverlayWindow final : public OverlayWindow {
 public:
  explicit SimOverlayWindow(std::shared_ptr<SimOverlayWindows::Record> record) : record_(std::move(record)) {}
  ~SimOverlayWindow() override {
    record_->alive = false;
    record_->visible = false;
  }
  void setFrame(const OverlayRect& frame) override { record_->frame = frame; }
  OverlayRect frame() const override { return record_->frame; }
  void draw(const OverlayPicture& picture) override {
    record_->picture = picture;
    ++record_->draws;
  }
  void show() override {
    record_->visible = true;
    ++record_->shows;
  }
  void hide() override { record_->visible = false; }

 private:
  std::shared_ptr<SimOverlayWindows::Record> record_;
};

}  // namespace

std::unique_ptr<OverlayWindow> SimOverlayWindows::make(const OverlayRect& frame) {
  auto record = std::make_shared<Record>();
  record->frame = frame;
  windows_.push_back(record);
  return std::make_unique<SimOverlayWindow>(std::move(record));
}

OverlaySize SimOverlayWindows::labelSize(const std::string& text) const {
  int characters = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return {characters * 8, 18};
}

}  // namespace tavrel
