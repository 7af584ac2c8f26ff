#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/printf_format.h"

namespace tavrel {

// The one log call of the system. Every caller starts its format with its own area prefix
// ("Tavrel: ", "TavrelMac:encoder " ...); there are no levels.
//
// Lines go to the system log (syslog, so the journal keeps them; TAVREL_LOG_STDERR=1 writes
// to standard error instead) and into the in-memory ring `TavrelLogTee`.
class TavrelLogSink {
 public:
  static constexpr std::string_view subsystem = "quolm.tavrel";
  static constexpr std::string_view category = "app";

  // With no arguments the format is the line as it stands, so a "%" in it stays.
  template <class... Args>
  static void emit(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      emitLine(std::string(format));
    } else {
      const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
      emitLine(render(format, list));
    }
  }

  static std::string render(std::string_view format, std::span<const FormatArg> args);

  // Writes an already rendered line to the system log and the ring.
  static void emitLine(std::string text);

  // What the lines of one source's input may cost: while a GateScope is open on a thread,
  // every line written there asks the gate first, so that a peer's flood of valid messages
  // cannot flood the log with the lines each one causes. The gate's own lines pass.
  class LineGate {
   public:
    virtual ~LineGate() = default;
    virtual bool admitLine() = 0;
  };
  class GateScope {
   public:
    explicit GateScope(LineGate* gate);
    ~GateScope();
    GateScope(const GateScope&) = delete;
    GateScope& operator=(const GateScope&) = delete;

   private:
    LineGate* previous_;
  };

  TavrelLogSink() = delete;
};

// A stopwatch for log lines: milliseconds since it was made.
struct TavrelSpan {
  double started;
  TavrelSpan();
  double ms() const;
};

}  // namespace tavrel
