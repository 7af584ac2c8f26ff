#include "core/protocol/tavrel_message_type.h"

#include <array>

namespace tavrel {
namespace {

struct Entry {
  bool listed = false;
  std::string_view name;
  TavrelMessageSender sender = TavrelMessageSender::neither;
};

constexpr std::array<Entry, 256> makeTable() {
  std::array<Entry, 256> table{};
#define TAVREL_MESSAGE_TYPE_ENTRY(name, code, sender) table[code] = Entry{true, #name, TavrelMessageSender::sender};
  TAVREL_MESSAGE_TYPES(TAVREL_MESSAGE_TYPE_ENTRY)
#undef TAVREL_MESSAGE_TYPE_ENTRY
  return table;
}

constexpr std::array<Entry, 256> table = makeTable();

constexpr std::size_t listedCount() {
  std::size_t n = 0;
  for (const auto& e : table) n += e.listed ? 1 : 0;
  return n;
}
static_assert(listedCount() == tavrelMessageTypeCount, "every code is listed once");

constexpr std::array<TavrelMessageType, tavrelMessageTypeCount> allTypes{
#define TAVREL_MESSAGE_TYPE_LISTED(name, code, sender) TavrelMessageType::name,
    TAVREL_MESSAGE_TYPES(TAVREL_MESSAGE_TYPE_LISTED)
#undef TAVREL_MESSAGE_TYPE_LISTED
};

}  // namespace

std::optional<TavrelMessageType> tavrelMessageType(std::uint8_t raw) {
  if (!table[raw].listed) return std::nullopt;
  return static_cast<TavrelMessageType>(raw);
}

std::string_view messageTypeName(TavrelMessageType type) { return table[rawValue(type)].name; }

TavrelMessageSender messageSender(TavrelMessageType type) { return table[rawValue(type)].sender; }

const std::array<TavrelMessageType, tavrelMessageTypeCount>& allMessageTypes() { return allTypes; }

}  // namespace tavrel
