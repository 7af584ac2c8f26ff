#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/ports/presence_services.h"

namespace tavrel {

class HttpsPoster;

// Posts one sealed notification for one phone to the push relay: POST <base>/push with a JSON
// body of the token, the environment flag, the sealed text, its nonce and the collapse
// identifier. Fire-and-forget: the outcome is one log line, which never holds the token, and
// nothing is retried.
class RelayPushSender final : public HostNotificationPushSender {
 public:
  static constexpr double kRequestTimeoutSeconds = 20.0;
  static constexpr double kIdleTimeoutSeconds = 15.0;
  static constexpr std::size_t kLoggedAnswerCharacters = 200;

  struct Settings {
    // The relay's base address as configured (TAVREL_PUSH_URL); empty or unusable: the built-in one.
    std::string configuredBase;
    // The built-in base (TavrelConstants::notificationForwarderURL).
    std::string builtInBase;
    // A PEM file of the certificates the relay's must chain to; empty: the system's.
    std::string trustedCertificates;
  };

  RelayPushSender(std::shared_ptr<HttpsPoster> poster, Settings settings)
      : poster_(std::move(poster)), settings_(std::move(settings)) {}

  // The base with "push" appended; none when neither base is usable. Plain http is accepted
  // only for a loopback host (a relay on this computer).
  std::optional<std::string> endpointURL() const;
  void send(const std::string& ciphertext, const std::string& nonce, const std::string& token, bool isProduction,
            const std::optional<std::string>& collapse) override;

  // The JSON body of one request, compact; none when a text is not UTF-8.
  static std::optional<std::string> requestBody(const std::string& ciphertext, const std::string& nonce,
                                                const std::string& token, bool isProduction,
                                                const std::optional<std::string>& collapse);
  // The relay's answer as the log shows it: UTF-8 only, no control characters, 200 characters.
  static std::string loggedAnswer(const std::string& body);

 private:
  std::shared_ptr<HttpsPoster> poster_;
  Settings settings_;
};

}  // namespace tavrel
