#pragma once

#include <atomic>
#include <memory>

#include "base/executor.h"
#include "platform/http/https_poster.h"

namespace tavrel {

// libcurl's easy interface on a serial queue of its own: TLS peer and host name checked,
// no redirects, no cookies or caches kept between requests.
class CurlHttpsPoster final : public HttpsPoster {
 public:
  explicit CurlHttpsPoster(std::unique_ptr<SerialExecutor> queue);
  void post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) override;

  static HttpsPostResult perform(const HttpsPostRequest& request);

 private:
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
  // Last, so it ends (a running request finishing first) before what its tasks use.
  std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrel
