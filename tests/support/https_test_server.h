#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

// An HTTPS server of the test's own on 127.0.0.1, with a self-signed certificate for
// "127.0.0.1" and "localhost" made at start and written to certificateFile(), so a client
// trusts it only when told to. Each request is recorded and answered with the answer set.
class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    // Raw bytes sent instead of an HTTP answer (garbage), when set.
    std::optional<std::string> raw;
    // The answer waits until release() (a relay that hangs).
    bool hold = false;
  };

  // The certificate goes into `folder`, which must outlive the server.
  static std::unique_ptr<HttpsTestServer> start(const std::filesystem::path& folder);
  ~HttpsTestServer();

  std::uint16_t port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::filesystem::path& certificateFile() const { return certificate_; }

  void setAnswer(Answer answer);
  void release();
  std::vector<Request> requests();
  // Waits (up to `seconds`) until `count` requests have arrived.
  bool awaitRequests(std::size_t count, double seconds);

 private:
  HttpsTestServer() = default;
  void serve();
  void serveOne(int fd);

  std::filesystem::path certificate_;
  void* context_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  // Counts release() calls: a held answer waits for the next one, so a release the server has not
  // yet seen is not undone by the following setAnswer().
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
  std::vector<Request> requests_;
};

}  // namespace tavrel::testing
