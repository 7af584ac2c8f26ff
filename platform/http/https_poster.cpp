#include "platform/http/https_poster.h"

#include "base/executor.h"
#include "platform/http/linux/curl_https_poster.h"
#include "platform/http/sim/sim_https_poster.h"

namespace tavrel {

std::shared_ptr<HttpsPoster> makeHttpsPoster(HttpsPosterKind kind, QueueFactory& queues) {
  if (kind == HttpsPosterKind::simulated) return std::make_shared<SimHttpsPoster>();
  return std::make_shared<CurlHttpsPoster>(queues.makeQueue("quolm.tavrel.notifpush"));
}

}  // namespace tavrel
