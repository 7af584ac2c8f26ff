#include "host/app/terminal_pairing_prompt.h"

#include <qrencode.h>

#include <cmath>
#include <utility>

#include "host/session/host_session_service.h"

namespace tavrel {

std::shared_ptr<TerminalPairingPrompt> TerminalPairingPrompt::make(std::shared_ptr<HostSessionService> service,
                                                                   Executor& mainActor, std::FILE* out) {
  return std::make_shared<TerminalPairingPrompt>(std::move(service), mainActor, out);
}

void TerminalPairingPrompt::start() {
  tick();
}

void TerminalPairingPrompt::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

namespace {

// The rendered text without its "(N s left)" part, and N (-1 when absent).
std::pair<std::string, long> splitSecondsLeft(const std::string& shown) {
  const auto open = shown.find(" (");
  const auto close = open == std::string::npos ? std::string::npos : shown.find(" s left)", open);
  if (close == std::string::npos) return {shown, -1};
  const std::string digits = shown.substr(open + 2, close - open - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return {shown, -1};
  return {shown.substr(0, open) + shown.substr(close + 8), std::stol(digits)};
}

}  // namespace

void TerminalPairingPrompt::tick() {
  // The whole text (with its QR code) when it changes; while only the time left moves on, a
  // short line every 30 seconds.
  const std::string shown = render();
  const auto [text, secondsLeft] = splitSecondsLeft(shown);
  const auto [lastText, lastSecondsLeft] = splitSecondsLeft(lastShown_);
  if (text != lastText) {
    if (!shown.empty()) {
      std::fputs(shown.c_str(), out_);
      std::fflush(out_);
    }
    lastShown_ = shown;
  } else if (secondsLeft != lastSecondsLeft && secondsLeft > 0 && secondsLeft % 30 == 0) {
    std::fprintf(out_, "Pairing window open: %ld s left\n", secondsLeft);
    std::fflush(out_);
    lastShown_ = shown;
  }
  const std::weak_ptr<TerminalPairingPrompt> weak = weak_from_this();
  timer_ = mainActor_.postAfter(1.0, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void TerminalPairingPrompt::answer(std::string_view line) {
  auto service = service_.lock();
  if (!service || !service->pendingNearbyPairing.get()) return;
  if (line == "a" || line == "A" || line == "accept" || line == "Accept") {
    service->acceptNearbyPairing();
  } else if (line == "d" || line == "D" || line == "decline" || line == "Decline") {
    service->cancelNearbyPairing("Declined on the Mac");
  }
}

std::string TerminalPairingPrompt::render() const {
  auto service = service_.lock();
  if (!service) return {};
  std::string out;
  if (const auto& pending = service->pendingNearbyPairing.get()) {
    out += "\n" + pending->phoneDisplayName + " wants to pair. Code: " + pending->code +
           "\nDoes the phone show the same code? Type a (Accept) or d (Decline) and press Return.\n";
    return out;
  }
  if (!service->pairingEnrollmentActive.get()) return {};
  std::string left;
  if (const auto& until = service->pairingArmedUntil.get()) {
    const double seconds = std::max(0.0, std::ceil(*until - service->mainActor().clock().wallNow()));
    left = " (" + std::to_string(static_cast<long>(seconds)) + " s left)";
  }
  const auto& code = service->pairingPayloadString.get();
  if (!code) return "\nPairing window open" + left + " — waiting for the connection ticket…\n";
  out += "\nPairing window open" + left + ". Scan with the phone, or paste this pairing code:\n" + *code + "\n";
  if (auto qr = qrText(*code)) out += *qr;
  return out;
}

std::optional<std::string> TerminalPairingPrompt::qrText(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!code) return std::nullopt;
  const int width = code->width;
  constexpr int quiet = 2;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // Light text on a dark terminal reads best inverted: a dark module prints as a space.
  std::string out;
  for (int y = -quiet; y < width + quiet; y += 2) {
    for (int x = -quiet; x < width + quiet; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      if (top && bottom) {
        out += " ";
      } else if (top) {
        out += "▄";
      } else if (bottom) {
        out += "▀";
      } else {
        out += "█";
      }
    }
    out += "\n";
  }
  QRcode_free(code);
  return out;
}

}  // namespace tavrel
