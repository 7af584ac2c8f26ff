#include "host/services/relay_push_sender.h"

#include <nlohmann/json.hpp>

#include "core/logging/tavrel_log_sink.h"
#include "platform/http/https_poster.h"
#include "platform/notifications/notification_text.h"

namespace tavrel {

namespace {

bool isLoopbackAuthority(std::string_view authority) {
  // "host", "host:port", "[::1]:port"
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A usable base: https (or http to this computer), a host, no query or fragment, nothing
// that is not printable ASCII.
std::optional<std::string> usablePushBase(std::string_view base) {
  if (base.empty()) return std::nullopt;
  for (const char c : base) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '?' || c == '#') {
      return std::nullopt;
    }
  }
  std::string_view rest;
  bool plain = false;
  if (base.starts_with("https://")) {
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
    plain = true;
  } else {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (plain && !isLoopbackAuthority(authority)) return std::nullopt;
  std::string url(base);
  if (!url.ends_with('/')) url += '/';
  return url + "push";
}

}  // namespace

std::optional<std::string> RelayPushSender::endpointURL() const {
  if (auto configured = usablePushBase(settings_.configuredBase)) return configured;
  return usablePushBase(settings_.builtInBase);
}

std::optional<std::string> RelayPushSender::requestBody(const std::string& ciphertext, const std::string& nonce,
                                                        const std::string& token, bool isProduction,
                                                        const std::optional<std::string>& collapse) {
  const nlohmann::json body = {{"token", token},
                               {"production", isProduction},
                               {"c", ciphertext},
                               {"n", nonce},
                               {"collapse", collapse.value_or("")}};
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string RelayPushSender::loggedAnswer(const std::string& body) {
  std::string cleaned = boundedNotificationText(body, body.size() * 3, false);
  // An answer that is not UTF-8 shows as nothing.
  if (cleaned.find("\xEF\xBF\xBD") != std::string::npos && body.find("\xEF\xBF\xBD") == std::string::npos) return {};
  std::size_t characters = 0;
  for (std::size_t at = 0; at < cleaned.size(); ++at) {
    if ((static_cast<unsigned char>(cleaned[at]) & 0xC0) != 0x80 && characters++ == kLoggedAnswerCharacters) {
      return cleaned.substr(0, at);
    }
  }
  return cleaned;
}

void RelayPushSender::send(const std::string& ciphertext, const std::string& nonce, const std::string& token,
                           bool isProduction, const std::optional<std::string>& collapse) {
  const auto url = endpointURL();
  if (!url) {
    TavrelLogSink::emit("TavrelMac:notifpush no forwarder URL configured — not sent");
    return;
  }
  auto body = requestBody(ciphertext, nonce, token, isProduction, collapse);
  if (!body) return;
  HttpsPostRequest request{*url, "application/json", std::move(*body), kRequestTimeoutSeconds, kIdleTimeoutSeconds,
                           settings_.trustedCertificates};
  poster_->post(std::move(request), [](HttpsPostResult result) {
    if (result.error) {
      TavrelLogSink::emit("TavrelMac:notifpush FAILED — %@", loggedAnswer(*result.error));
    } else if (result.status == 200) {
      TavrelLogSink::emit("TavrelMac:notifpush sent");
    } else {
      TavrelLogSink::emit("TavrelMac:notifpush HTTP %d — %@", result.status, loggedAnswer(result.body));
    }
  });
}

}  // namespace tavrel
