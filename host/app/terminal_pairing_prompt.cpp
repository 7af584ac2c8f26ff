#include "host/app/terminal_pairing_prompt.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/logging/tavrel_log_sink.h"
#include "host/services/pairing_qr_code.h"
#include "host/session/host_session_service.h"
#include "host/session/trusted_phone_store.h"
#include "host/transport/printable_peer_name.h"

namespace tavrel {

namespace {

// The session's status lines that send a person to the other platform's window; the terminal
// gives this host's step instead.
constexpr std::string_view kUnknownPhoneStatus =
    "Choose Add a Device on this computer and use its pairing code to add this device.";
constexpr std::string_view kEnrolRefusedStatus = "Choose Add a Device on this computer and use its pairing code again.";

constexpr std::string_view kPairOptions = "--identity ~/.tavrel-phone --pair --name \"My Phone\"";
constexpr std::string_view kWatchOptions =
    "--identity ~/.tavrel-phone --seconds 3600 --video - | ffplay -f hevc -fflags nobuffer -flags low_delay -";

}  // namespace

std::shared_ptr<TerminalPairingPrompt> TerminalPairingPrompt::make(std::shared_ptr<HostSessionService> service,
                                                                   Executor& mainActor, std::FILE* out, Guide guide) {
  return std::make_shared<TerminalPairingPrompt>(std::move(service), mainActor, out, std::move(guide));
}

void TerminalPairingPrompt::start() {
  if (auto service = service_.lock()) {
    const std::weak_ptr<TerminalPairingPrompt> weak = weak_from_this();
    trustedCount_ = service->trustedPhones().entries().get().size();
    statusObservation_ = service->statusDetail.observe([weak] {
      if (auto self = weak.lock()) self->statusChanged();
    });
    trustedObservation_ = service->trustedPhones().entries().observe([weak] {
      if (auto self = weak.lock()) self->trustedPhonesChanged();
    });
  }
  tick();
}

void TerminalPairingPrompt::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
  statusObservation_.reset();
  trustedObservation_.reset();
}

std::string TerminalPairingPrompt::clientCommand(std::string_view options) const {
  return guide_.clientProgram + " " + guide_.hostAddress + " " + std::to_string(port_) + " " + std::string(options);
}

void TerminalPairingPrompt::print(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

std::string TerminalPairingPrompt::howToPair() const {
  if (guide_.readsKeys) {
    return "To pair a phone, open the pairing window: type p and press Return here (or start the host with --pair).";
  }
  return "To pair a phone, start the host with --pair: it opens the pairing window.";
}

void TerminalPairingPrompt::listening(std::uint16_t port) {
  port_ = port;
  auto service = service_.lock();
  if (!service) return;
  if (service->trustedPhones().entries().get().empty()) {
    // An open window shows the command with its code (render()).
    if (!service->pairingEnrollmentActive.get()) {
      print("\nNothing is paired with this computer yet. " + howToPair() + "\nThen, for the phone:\n  " +
            clientCommand(kPairOptions) + "\n");
    }
  } else {
    print("\nWatch and drive this computer from a paired phone:\n  " + clientCommand(kWatchOptions) + "\n" +
          (guide_.readsKeys ? "Type p and press Return here to pair another phone.\n" : ""));
  }
  tick();
}

void TerminalPairingPrompt::statusChanged() {
  auto service = service_.lock();
  if (!service || !service->statusDetail.get() || port_ == 0) return;
  const std::string& status = *service->statusDetail.get();
  if (status == kUnknownPhoneStatus) {
    TavrelLogSink::emit("TavrelMac: refused a phone that is not paired — pair it nearby while the pairing window is open");
    print("\nA phone that is not paired with this computer tried to connect and was refused. " + howToPair() +
          "\nThen, for the phone:\n  " + clientCommand(kPairOptions) + "\n");
  } else if (status == kEnrolRefusedStatus) {
    print("\nA phone brought a pairing code that is missing or out of date. " + howToPair() +
          " The phone then takes the new pairing code.\n");
  }
}

void TerminalPairingPrompt::trustedPhonesChanged() {
  auto service = service_.lock();
  if (!service) return;
  const auto& entries = service->trustedPhones().entries().get();
  const std::size_t before = std::exchange(trustedCount_, entries.size());
  if (entries.size() <= before) return;
  const auto newest = std::ranges::max_element(entries, {}, &TrustedPhoneStore::Entry::allowedAt);
  const std::string name = printablePeerName(newest->displayName, peerNameShownCharacters);
  TavrelLogSink::emit("TavrelMac: pairing succeeded — %@ is trusted now", name);
  std::string text = "\nPaired " + name + ". It can connect now";
  text += port_ == 0 ? ".\n" : ":\n  " + clientCommand(kWatchOptions) + "\n";
  print(text);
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
  if (stopped_) return;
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
  // Called between beats too (a key, the listener): one beat stays scheduled.
  if (timer_) timer_->cancel();
  const std::weak_ptr<TerminalPairingPrompt> weak = weak_from_this();
  timer_ = mainActor_.postAfter(1.0, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void TerminalPairingPrompt::answer(std::string_view line) {
  auto service = service_.lock();
  if (!service) return;
  if (line == "p" || line == "P" || line == "pair") {
    if (!service->pairingEnrollmentActive.get() && !service->pendingNearbyPairing.get()) {
      service->armPairingWindow();
      tick();
    }
    return;
  }
  if (!service->pendingNearbyPairing.get()) return;
  if (line == "a" || line == "A" || line == "accept" || line == "Accept") {
    service->acceptNearbyPairing();
  } else if (line == "d" || line == "D" || line == "decline" || line == "Decline") {
    service->cancelNearbyPairing("Declined on the computer");
  }
}

std::string TerminalPairingPrompt::render() const {
  auto service = service_.lock();
  if (!service) return {};
  std::string out;
  if (const auto& pending = service->pendingNearbyPairing.get()) {
    // The name is the phone's own word: escaped and cut, and never on the code's line, so that
    // it cannot draw a code of its own where a person compares them.
    out += "\n" + printablePeerName(pending->phoneDisplayName, peerNameShownCharacters) +
           " wants to pair.\nCode: " + pending->code +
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
  const std::string nearby =
      port_ == 0 ? std::string() : "A phone on this network pairs nearby with:\n  " + clientCommand(kPairOptions) + "\n";
  if (!code && guide_.noPairingCode) return "\nPairing window open" + left + ". " + nearby + *guide_.noPairingCode + "\n";
  if (!code) return "\nPairing window open" + left + " — waiting for the connection ticket…\n" + nearby;
  out += "\nPairing window open" + left + ". " + nearby + "Scan with the phone, or paste this pairing code:\n" + *code + "\n";
  if (auto qr = qrText(*code)) out += *qr;
  return out;
}

std::optional<std::string> TerminalPairingPrompt::qrText(const std::string& text) {
  const auto code = PairingQRCode::encode(text, PairingQRCode::Correction::low);
  if (!code) return std::nullopt;
  const int width = code->width;
  constexpr int quiet = 2;
  auto dark = [&](int x, int y) { return code->dark(x, y); };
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
  return out;
}

}  // namespace tavrel
