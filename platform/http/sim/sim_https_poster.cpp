#include "platform/http/sim/sim_https_poster.h"

namespace tavrel {

void SimHttpsPoster::post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) {
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(request));
  waiting_.push_back(std::move(done));
}

std::vector<HttpsPostRequest> SimHttpsPoster::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool SimHttpsPoster::answerNext(const HttpsPostResult& result) {
  std::function<void(HttpsPostResult)> done;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    done = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  if (done) done(result);
  return true;
}

}  // namespace tavrel
