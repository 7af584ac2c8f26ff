#include "platform/http/linux/curl_https_poster.h"

#include <curl/curl.h>

#include <mutex>

namespace tavrel {

namespace {

std::size_t keepAnswerBytes(char* data, std::size_t size, std::size_t count, void* context) {
  auto* result = static_cast<HttpsPostResult*>(context);
  const std::size_t bytes = size * count;
  const std::size_t room = HttpsPoster::kMaxAnswerBytes - std::min(result->body.size(), HttpsPoster::kMaxAnswerBytes);
  result->body.append(data, std::min(bytes, room));
  if (bytes > room) result->truncated = true;
  return bytes;
}

HttpsPostResult::Failure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpsPostResult::Failure::refused;
    case CURLE_OPERATION_TIMEDOUT: return HttpsPostResult::Failure::timedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR: return HttpsPostResult::Failure::certificate;
    default: return HttpsPostResult::Failure::other;
  }
}

}  // namespace

CurlHttpsPoster::CurlHttpsPoster(std::unique_ptr<SerialExecutor> queue) : queue_(std::move(queue)) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlHttpsPoster::post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) {
  if (waiting_->fetch_add(1) >= kMaxWaiting) {
    waiting_->fetch_sub(1);
    if (done) done({-1, {}, std::string("too many requests waiting")});
    return;
  }
  queue_->post([waiting = waiting_, request = std::move(request), done = std::move(done)] {
    HttpsPostResult result = perform(request);
    waiting->fetch_sub(1);
    if (done) done(std::move(result));
  });
}

HttpsPostResult CurlHttpsPoster::perform(const HttpsPostRequest& request) {
  HttpsPostResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "the HTTP library could not start";
    return result;
  }
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, ("content-type: " + request.contentType).c_str());
  // No "Expect: 100-continue" pause before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.trustedCertificates.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.trustedCertificates.c_str());
  if (request.method == HttpsPostRequest::Method::get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleSeconds));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepAnswerBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    result.error = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
    result.failure = failureOf(code);
    result.body.clear();
    result.truncated = false;
  } else {
    long status = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = status > 0 ? static_cast<int>(status) : -1;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace tavrel
