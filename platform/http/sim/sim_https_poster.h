#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/http/https_poster.h"

namespace tavrel {

// Requests wait, in order, until the test answers them; `done` runs on the answering thread.
class SimHttpsPoster final : public HttpsPoster {
 public:
  void post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) override;

  std::vector<HttpsPostRequest> requests() const;
  // Answers the oldest waiting request; false when none waits.
  bool answerNext(const HttpsPostResult& result);

 private:
  mutable std::mutex mutex_;
  std::vector<HttpsPostRequest> seen_;
  std::vector<std::function<void(HttpsPostResult)>> waiting_;
};

}  // namespace tavrel
