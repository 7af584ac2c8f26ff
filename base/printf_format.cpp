#include "base/printf_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel {
namespace {

struct Visitor {
  std::string text(const FormatArg::Value& v) const {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", std::get<double>(v));
    return buf;
  }
  long long signedValue(const FormatArg::Value& v) const {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto u = std::get_if<std::uint64_t>(&v)) return static_cast<long long>(*u);
    if (auto d = std::get_if<double>(&v)) return static_cast<long long>(*d);
    return std::strtoll(std::get<std::string>(v).c_str(), nullptr, 10);
  }
  unsigned long long unsignedValue(const FormatArg::Value& v) const {
    if (auto u = std::get_if<std::uint64_t>(&v)) return *u;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<unsigned long long>(*i);
    if (auto d = std::get_if<double>(&v)) return *d < 0 ? 0ULL : static_cast<unsigned long long>(*d);
    return std::strtoull(std::get<std::string>(v).c_str(), nullptr, 10);
  }
  double doubleValue(const FormatArg::Value& v) const {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    return std::strtod(std::get<std::string>(v).c_str(), nullptr);
  }
};

// Formats one value with a conversion spec made only of flags, width, precision and the
// conversion letter, which snprintf handles safely for the matching C type.
template <class T>
void appendFormatted(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  out += big;
}

}  // namespace

std::string renderPrintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  Visitor visit;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      continue;
    }
    std::string flags;
    while (i < format.size() && std::strchr("-+ #0'", format[i])) {
      if (format[i] != '\'') flags.push_back(format[i]);
      ++i;
    }
    std::string width;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width.push_back(format[i++]);
    std::string precision;
    if (i < format.size() && format[i] == '.') {
      precision.push_back(format[i++]);
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision.push_back(format[i++]);
    }
    while (i < format.size() && std::strchr("hlqLjzt", format[i])) ++i;
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conv = format[i];
    // Widths and precisions stay bounded so a hostile format cannot ask for gigabytes.
    if (width.size() > 4) width = "9999";
    if (precision.size() > 5) precision = ".9999";
    std::string spec = "%" + flags + width + precision;
    if (!std::strchr("diuxXocfFeEgGaAs@p", conv)) {
      out.append(format.substr(start, i - start + 1));
      continue;
    }
    if (next >= args.size()) continue;
    const auto& v = args[next++].value();
    switch (conv) {
      case 'd':
      case 'i':
        appendFormatted(out, spec + "lld", visit.signedValue(v));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        appendFormatted(out, spec + "ll" + conv, visit.unsignedValue(v));
        break;
      case 'c':
        appendFormatted(out, spec + "c", static_cast<int>(visit.signedValue(v)));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        appendFormatted(out, spec + conv, visit.doubleValue(v));
        break;
      case 'p':
        appendFormatted(out, spec + "llx", visit.unsignedValue(v));
        break;
      default: {  // s and @
        std::string text = visit.text(v);
        appendFormatted(out, spec + "s", text.c_str());
        break;
      }
    }
  }
  return out;
}

}  // namespace tavrel
