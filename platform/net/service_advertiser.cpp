#include "platform/net/service_advertiser.h"

#include <charconv>

#include "platform/net/linux/avahi_advertiser.h"
#include "platform/net/sim/sim_service_advertiser.h"

namespace tavrel {

namespace {

constexpr std::size_t kMaxLabelBytes = 63;

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string fitServiceName(std::string_view name) { return std::string(cutAtCharacter(name, kMaxLabelBytes)); }

std::string nextServiceName(std::string_view name) {
  std::string_view base = name;
  unsigned number = 2;
  if (const auto mark = name.rfind(" #"); mark != std::string_view::npos && mark + 2 < name.size()) {
    unsigned current = 0;
    const char* first = name.data() + mark + 2;
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, current);
    if (error == std::errc() && end == last && current >= 2 && current < 1000000) {
      base = name.substr(0, mark);
      number = current + 1;
    }
  }
  const std::string suffix = " #" + std::to_string(number);
  return std::string(cutAtCharacter(base, kMaxLabelBytes - suffix.size())) + suffix;
}

std::unique_ptr<ServiceAdvertiser> makeServiceAdvertiser(ServiceAdvertiserKind kind, Executor& events,
                                                         NetLogFunction log) {
  switch (kind) {
    case ServiceAdvertiserKind::simulated:
      return std::make_unique<SimServiceAdvertiser>(events, std::move(log));
    case ServiceAdvertiserKind::real:
      break;
  }
  return std::make_unique<AvahiAdvertiser>(events, std::move(log));
}

std::string_view advertiserEventKindName(AdvertiserEventKind kind) {
  switch (kind) {
    case AdvertiserEventKind::registered: return "registered";
    case AdvertiserEventKind::renamed: return "renamed";
    case AdvertiserEventKind::daemonUnavailable: return "daemonUnavailable";
    case AdvertiserEventKind::failed: return "failed";
  }
  return "unknown";
}

}  // namespace tavrel
