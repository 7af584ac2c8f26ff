#include "tests/support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

namespace tavrel::testing {

namespace {

// A P-256 key and a one-day certificate for 127.0.0.1 and localhost, signed by itself.
bool makeSelfSigned(SSL_CTX* context, const std::filesystem::path& file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) return false;
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrel test relay"), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!extension) return false;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  const bool signedOK = X509_sign(certificate, key, EVP_sha256()) > 0;
  bool ok = signedOK && SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
  if (ok) {
    FILE* out = std::fopen(file.c_str(), "w");
    ok = out && PEM_write_X509(out, certificate) == 1;
    if (out) std::fclose(out);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok;
}

std::string lowerCased(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(const std::filesystem::path& folder) {
  // A client that gave up before the answer must not end the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  server->context_ = context;
  server->certificate_ = folder / "relay-certificate.pem";
  if (!context || !makeSelfSigned(context, server->certificate_)) return nullptr;
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listenFd_, 16) != 0 ||
      ::getsockname(server->listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  server->port_ = ntohs(address.sin_port);
  server->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsTestServer::setAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void HttpsTestServer::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpsTestServer::awaitRequests(std::size_t count, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

void HttpsTestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
    ::close(fd);
  }
}

void HttpsTestServer::serveOne(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string received;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
    if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lowerCased(received.substr(0, headEnd));
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        wanted = std::stoul(head.substr(at + 17));
      }
    }
    if (headEnd != std::string::npos && received.size() >= headEnd + 4 + wanted) break;
  }
  if (headEnd != std::string::npos) {
    Request request;
    const std::string head = received.substr(0, headEnd);
    const auto firstLineEnd = head.find("\r\n");
    const std::string first = head.substr(0, firstLineEnd);
    request.method = first.substr(0, first.find(' '));
    request.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t at = firstLineEnd;
    while (at != std::string::npos && at < head.size()) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        request.headers[lowerCased(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    request.body = received.substr(headEnd + 4, wanted);
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(request));
      answer = answer_;
      changed_.notify_all();
      const std::uint64_t releases = releases_;
      if (answer.hold) changed_.wait(lock, [&] { return releases_ != releases || stopping_; });
    }
    const std::string reply =
        answer.raw ? *answer.raw
                   : "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\ncontent-type: text/plain\r\ncontent-length: " +
                         std::to_string(answer.body.size()) + "\r\nconnection: close\r\n\r\n" + answer.body;
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace tavrel::testing
