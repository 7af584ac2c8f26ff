#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrel {

// One argument of a printf-style log format. Arguments are captured with their real type,
// so a conversion that does not match its argument is rendered sensibly instead of being
// undefined behaviour as with C varargs.
class FormatArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double>;

  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const std::string& text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string(text ? text : "(null)")) {}
  FormatArg(bool flag) : value_(std::int64_t(flag ? 1 : 0)) {}
  FormatArg(char c) : value_(std::int64_t(c)) {}
  template <std::signed_integral T>
  FormatArg(T n) : value_(std::int64_t(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T n) : value_(std::uint64_t(n)) {}
  template <std::floating_point T>
  FormatArg(T x) : value_(double(x)) {}
  // Anything with a `description()` text renders as that text, as %@ does for objects.
  template <class T>
    requires requires(const T& t) { { t.description() } -> std::convertible_to<std::string>; }
  FormatArg(const T& object) : value_(std::string(object.description())) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Renders `format` with printf conversions (%d %i %u %x %X %o %c %f %e %g %a %s %@ %%, with
// flags, width, precision and length modifiers, which are accepted and ignored). Never
// localised: the decimal separator is always a full stop. A conversion with no argument left
// renders as nothing; extra arguments are ignored.
std::string renderPrintf(std::string_view format, std::span<const FormatArg> args);

}  // namespace tavrel
