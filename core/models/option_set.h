#pragma once

#include <concepts>

namespace tavrel {

// A set of named flags over an unsigned raw value, with the usual set operations. Each set
// derives from `OptionSet<Itself, Raw>`, so every set is a type of its own: the members of
// one set can never be passed, compared or combined where another set is expected, even
// where two sets share member names with different bits. Unnamed bits are kept as given.
//
//   struct Flags : OptionSet<Flags, std::uint8_t> {
//     using OptionSet::OptionSet;
//     static const Flags a;
//   };
//   inline constexpr Flags Flags::a{1};
template <class Derived, std::unsigned_integral Raw>
class OptionSet {
 public:
  using RawValue = Raw;

  Raw rawValue = 0;

  constexpr OptionSet() = default;
  constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}

  constexpr bool isEmpty() const { return rawValue == 0; }
  // Every bit of `members` is in the set (an empty `members` is always contained).
  constexpr bool contains(Derived members) const { return (rawValue & members.rawValue) == members.rawValue; }
  constexpr bool isSubset(Derived of) const { return (rawValue & of.rawValue) == rawValue; }
  constexpr bool intersects(Derived other) const { return (rawValue & other.rawValue) != 0; }

  constexpr Derived& insert(Derived members) {
    rawValue = static_cast<Raw>(rawValue | members.rawValue);
    return self();
  }
  constexpr Derived& remove(Derived members) {
    rawValue = static_cast<Raw>(rawValue & ~members.rawValue);
    return self();
  }

  friend constexpr Derived operator|(Derived a, Derived b) { return Derived(static_cast<Raw>(a.rawValue | b.rawValue)); }
  friend constexpr Derived operator&(Derived a, Derived b) { return Derived(static_cast<Raw>(a.rawValue & b.rawValue)); }
  // Set subtraction: the members of `a` that are not in `b`.
  friend constexpr Derived operator-(Derived a, Derived b) { return Derived(static_cast<Raw>(a.rawValue & ~b.rawValue)); }
  friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }

 private:
  constexpr Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace tavrel
