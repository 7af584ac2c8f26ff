#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

class QueueFactory;

struct HttpsPostRequest {
  std::string url;
  std::string contentType;
  std::string body;
  double timeoutSeconds = 20;  // the whole exchange
  double idleSeconds = 15;     // no byte moving for this long ends it
  // A PEM file of the certificates to trust instead of the system's; empty: the system's.
  std::string trustedCertificates;
  // GET: fetches the address; the body and content type are not sent.
  enum class Method : std::uint8_t { post, get } method = Method::post;
  bool operator==(const HttpsPostRequest&) const = default;
};

struct HttpsPostResult {
  int status = -1;                   // the HTTP status; -1 without an HTTP answer
  std::string body;                  // the first kMaxAnswerBytes of the answer
  std::optional<std::string> error;  // why no answer came (refused, timed out, certificate)
  // With an error: its kind.
  enum class Failure : std::uint8_t { none, refused, timedOut, certificate, other } failure = Failure::none;
  // The answer was longer than kMaxAnswerBytes: the rest was read and dropped.
  bool truncated = false;
  bool operator==(const HttpsPostResult&) const = default;
};

// Posts one body to a web service, certificates checked, redirects not followed. Requests run
// one after another on the backend's own queue; `done` runs there too.
class HttpsPoster {
 public:
  static constexpr std::size_t kMaxAnswerBytes = 4096;
  // Requests beyond this many waiting are answered at once with an error.
  static constexpr int kMaxWaiting = 64;
  virtual ~HttpsPoster() = default;
  virtual void post(HttpsPostRequest request, std::function<void(HttpsPostResult)> done) = 0;
};

enum class HttpsPosterKind : std::uint8_t { simulated, real };

// simulated: a SimHttpsPoster that holds requests until a test answers them. real: libcurl.
std::shared_ptr<HttpsPoster> makeHttpsPoster(HttpsPosterKind kind, QueueFactory& queues);

}  // namespace tavrel
