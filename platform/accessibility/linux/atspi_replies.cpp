#include "platform/accessibility/linux/atspi_replies.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace tavrel {

namespace {

constexpr const char* kNullPath = "/org/a11y/atspi/null";

}  // namespace

int AtspiReplies::readRef(sd_bus_message* reply, std::optional<AtspiRef>& ref) {
  const char* bus = nullptr;
  const char* path = nullptr;
  const int read = sd_bus_message_read(reply, "(so)", &bus, &path);
  if (read <= 0) return read;
  if (!bus || !path || std::strcmp(path, kNullPath) == 0 || *bus == '\0') {
    ref.reset();
  } else {
    ref = AtspiRef{bus, path};
  }
  return 1;
}

int AtspiReplies::readRefs(sd_bus_message* reply, std::vector<AtspiRef>& refs) {
  int result = sd_bus_message_enter_container(reply, 'a', "(so)");
  if (result < 0) return result;
  for (;;) {
    std::optional<AtspiRef> ref;
    result = readRef(reply, ref);
    if (result < 0) return result;
    if (result == 0) break;
    if (ref && refs.size() < kMaxChildren) refs.push_back(std::move(*ref));
  }
  return sd_bus_message_exit_container(reply);
}

int AtspiReplies::readVariantRef(sd_bus_message* reply, std::optional<AtspiRef>& ref) {
  int result = sd_bus_message_enter_container(reply, 'v', "(so)");
  if (result < 0) return result;
  result = readRef(reply, ref);
  if (result < 0) return result;
  return sd_bus_message_exit_container(reply);
}

int AtspiReplies::readStates(sd_bus_message* reply, std::uint64_t& mask) {
  int result = sd_bus_message_enter_container(reply, 'a', "u");
  if (result < 0) return result;
  std::uint32_t word = 0;
  for (int index = 0; (result = sd_bus_message_read(reply, "u", &word)) > 0; ++index) {
    if (index < 2) mask |= static_cast<std::uint64_t>(word) << (32 * index);
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(reply);
}

int AtspiReplies::readStrings(sd_bus_message* reply, std::vector<std::string>& strings) {
  int result = sd_bus_message_enter_container(reply, 'a', "s");
  // No array at all is read as none.
  if (result <= 0) return result < 0 ? result : 1;
  const char* text = nullptr;
  while ((result = sd_bus_message_read(reply, "s", &text)) > 0) {
    if (text && strings.size() < kMaxInterfaces) strings.emplace_back(text);
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(reply);
}

int AtspiReplies::readActions(sd_bus_message* reply, std::vector<AtspiAction>& actions) {
  int result = sd_bus_message_enter_container(reply, 'a', "(sss)");
  if (result < 0) return result;
  const char* name = nullptr;
  const char* description = nullptr;
  const char* binding = nullptr;
  while ((result = sd_bus_message_read(reply, "(sss)", &name, &description, &binding)) > 0) {
    if (actions.size() < kMaxActions) actions.push_back({name ? name : "", binding ? binding : ""});
  }
  if (result < 0) return result;
  return sd_bus_message_exit_container(reply);
}

int AtspiReplies::readString(sd_bus_message* reply, std::string& text) {
  const char* read = nullptr;
  const int result = sd_bus_message_read(reply, "s", &read);
  if (result > 0 && read) text = read;
  return result;
}

int AtspiReplies::readVariantString(sd_bus_message* reply, std::string& text) {
  const char* read = nullptr;
  const int result = sd_bus_message_read(reply, "v", "s", &read);
  if (result > 0 && read) text = read;
  return result;
}

int AtspiReplies::readVariantInt(sd_bus_message* reply, std::int32_t& value) {
  return sd_bus_message_read(reply, "v", "i", &value);
}

int AtspiReplies::readExtents(sd_bus_message* reply, std::array<std::int32_t, 4>& box) {
  return sd_bus_message_read(reply, "(iiii)", &box[0], &box[1], &box[2], &box[3]);
}

}  // namespace tavrel
