#include "host/services/app_icon_provider.h"

#include "core/logging/tavrel_log_sink.h"
#include "core/protocol/tavrel_constants.h"

namespace tavrel {

namespace {

const char* describe(IconRenderError error) {
  switch (error) {
    case IconRenderError::notFound: return "not found";
    case IconRenderError::unreadable: return "unreadable";
    case IconRenderError::unavailable: return "no renderer";
  }
  return "failed";
}

}  // namespace

std::shared_ptr<AppIconProvider> AppIconProvider::make(QueueFactory& queues, std::shared_ptr<ApplicationCatalog> catalog,
                                                       std::shared_ptr<IconRenderer> renderer) {
  return std::shared_ptr<AppIconProvider>(
      new AppIconProvider(queues.makeQueue("quolm.tavrel.apps.icons"), std::move(catalog), std::move(renderer)));
}

FirstAnswer<Bytes> AppIconProvider::iconPNG(const std::string& bundleID, int pixels) {
  FirstAnswer<Bytes> answer{Bytes{}};
  if (waiting_.fetch_add(1) >= kMaxWaiting) {
    waiting_.fetch_sub(1);
    TavrelLogSink::emit("TavrelMac:apps icon id=%@ not drawn — %d icons already waiting", bundleID, kMaxWaiting);
    answer.settle(Bytes{});
    return answer;
  }
  queue_->post([weak = weak_from_this(), done = answer.producer(), bundleID, pixels] {
    auto self = weak.lock();
    if (!self) return;
    const Key key{bundleID, pixels};
    Bytes png;
    if (!self->lookUp(key, png)) {
      png = self->render(bundleID, pixels);
      self->keep(key, png);
    }
    self->waiting_.fetch_sub(1);
    done.settle(std::move(png));
  });
  return answer;
}

bool AppIconProvider::lookUp(const Key& key, Bytes& png) {
  const auto entry = cache_.find(key);
  if (entry == cache_.end()) return false;
  if (entry->second.png.empty() && queue_->clock().monotonicNow() - entry->second.storedAt >= kNoIconSeconds) {
    forget(entry);
    return false;
  }
  recency_.splice(recency_.begin(), recency_, entry->second.recency);
  png = entry->second.png;
  return true;
}

Bytes AppIconProvider::render(const std::string& bundleID, int pixels) {
  const auto app = catalog_ ? catalog_->application(bundleID) : std::nullopt;
  if (!app || app->icon.empty() || !renderer_) return {};
  auto png = renderer_->renderPNG(app->icon, pixels);
  if (!png) {
    TavrelLogSink::emit("TavrelMac:apps icon id=%@ not drawn — %@ %@", bundleID, app->icon,
                        std::string(describe(png.error())));
    return {};
  }
  if (png->size() > static_cast<std::size_t>(TavrelConstants::maxAppIconBytes)) {
    TavrelLogSink::emit("TavrelMac:apps icon id=%@ not sent — %d bytes is more than a client takes", bundleID,
                        static_cast<long long>(png->size()));
    return {};
  }
  return std::move(*png);
}

void AppIconProvider::keep(const Key& key, Bytes png) {
  if (const auto old = cache_.find(key); old != cache_.end()) forget(old);
  recency_.push_front(key);
  cacheBytes_ += png.size();
  cache_.emplace(key, Entry{std::move(png), queue_->clock().monotonicNow(), recency_.begin()});
  while (cache_.size() > kCacheEntries || cacheBytes_ > kCacheBytes) forget(cache_.find(recency_.back()));
}

void AppIconProvider::forget(std::map<Key, Entry>::iterator entry) {
  cacheBytes_ -= entry->second.png.size();
  recency_.erase(entry->second.recency);
  cache_.erase(entry);
}

}  // namespace tavrel
