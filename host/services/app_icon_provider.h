#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/byte_buffer.h"
#include "base/executor.h"
#include "base/first_answer.h"
#include "platform/icons/icon_renderer.h"
#include "platform/workspace/application_catalog.h"

namespace tavrel {

// The applications' icons for the clients, as PNG: the icon its desktop entry names, drawn by
// the renderer on the provider's own queue ("quolm.tavrel.apps.icons"), never on the main
// actor. Answers are kept per application and size, the least recently used leaving first past
// kCacheEntries or kCacheBytes; "no icon" is kept kNoIconSeconds only, so an application
// installed meanwhile gets its icon. At most kMaxWaiting requests wait for the queue at once;
// one more is answered "no icon" at once.
class AppIconProvider final : public std::enable_shared_from_this<AppIconProvider> {
 public:
  static constexpr std::size_t kCacheEntries = 256;
  static constexpr std::size_t kCacheBytes = 8 * 1024 * 1024;
  static constexpr int kMaxWaiting = 64;
  static constexpr double kNoIconSeconds = 60.0;

  static std::shared_ptr<AppIconProvider> make(QueueFactory& queues, std::shared_ptr<ApplicationCatalog> catalog,
                                               std::shared_ptr<IconRenderer> renderer);

  // Any thread. The icon of the application `bundleID` names (a desktop entry's identifier or
  // its windows' class) at `pixels` square; empty when it has none that can be drawn, or when
  // the PNG would be larger than a client takes.
  FirstAnswer<Bytes> iconPNG(const std::string& bundleID, int pixels);

 private:
  AppIconProvider(std::unique_ptr<SerialExecutor> queue, std::shared_ptr<ApplicationCatalog> catalog,
                  std::shared_ptr<IconRenderer> renderer)
      : queue_(std::move(queue)), catalog_(std::move(catalog)), renderer_(std::move(renderer)) {}

  using Key = std::pair<std::string, int>;
  struct Entry {
    Bytes png;  // empty: no icon
    double storedAt = 0;
    std::list<Key>::iterator recency;
  };
  // Whether the cache answers; its answer goes to `png`.
  bool lookUp(const Key& key, Bytes& png);
  Bytes render(const std::string& bundleID, int pixels);
  void keep(const Key& key, Bytes png);
  void forget(std::map<Key, Entry>::iterator entry);

  std::unique_ptr<SerialExecutor> queue_;
  std::shared_ptr<ApplicationCatalog> catalog_;
  std::shared_ptr<IconRenderer> renderer_;
  std::atomic<int> waiting_{0};
  // The queue's alone.
  std::map<Key, Entry> cache_;
  std::list<Key> recency_;  // most recent first
  std::size_t cacheBytes_ = 0;
};

}  // namespace tavrel
