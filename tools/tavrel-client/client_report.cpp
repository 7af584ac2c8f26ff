#include "tools/tavrel-client/client_report.h"

namespace tavrel {

std::string ClientReport::json(const ClientEvent& event) {
  ClientEvent::Json object;
  object["event"] = event.name;
  for (const auto& [key, value] : event.fields.items()) object[key] = value;
  return object.dump(-1, ' ', false, ClientEvent::Json::error_handler_t::replace);
}

void ClientReport::print(const ClientEvent& event) {
  const std::string text = format_ == Format::json ? json(event) : event.line;
  const std::lock_guard hold(lock_);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace tavrel
