#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sd_bus_message;

namespace tavrel {

// One object of an application on the accessibility bus: the application's connection and
// the object's path.
struct AtspiRef {
  std::string bus;
  std::string path;
  bool operator==(const AtspiRef&) const = default;
};

struct AtspiAction {
  std::string name;
  std::string keyBinding;
  bool operator==(const AtspiAction&) const = default;
};

// The readers of what applications answer on the accessibility bus, apart from the calls so
// that arbitrary replies can be fed to them. Each reads the reply the message stands at and
// returns what the bus library does (below 0: the reply has another shape); any application
// may send anything, so every list is bounded and nothing is trusted to be set.
struct AtspiReplies {
  // More children than this are not kept: no menu or window holds that many.
  static constexpr std::size_t kMaxChildren = 4096;
  // More actions than this are not kept.
  static constexpr std::size_t kMaxActions = 64;
  // More interface names than this are not kept.
  static constexpr std::size_t kMaxInterfaces = 64;

  // (so); none for the null object or an empty connection name.
  static int readRef(sd_bus_message* reply, std::optional<AtspiRef>& ref);
  // a(so), the null objects left out.
  static int readRefs(sd_bus_message* reply, std::vector<AtspiRef>& refs);
  // v holding (so).
  static int readVariantRef(sd_bus_message* reply, std::optional<AtspiRef>& ref);
  // au: the first two words as one mask.
  static int readStates(sd_bus_message* reply, std::uint64_t& mask);
  static int readStrings(sd_bus_message* reply, std::vector<std::string>& strings);
  // a(sss): name, description, key binding.
  static int readActions(sd_bus_message* reply, std::vector<AtspiAction>& actions);
  static int readString(sd_bus_message* reply, std::string& text);
  // v holding s.
  static int readVariantString(sd_bus_message* reply, std::string& text);
  // v holding i.
  static int readVariantInt(sd_bus_message* reply, std::int32_t& value);
  // (iiii)
  static int readExtents(sd_bus_message* reply, std::array<std::int32_t, 4>& box);
};

}  // namespace tavrel
