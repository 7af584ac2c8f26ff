#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bus_stand_in.h"

namespace tavrel::testing {

// A GNOME compositor's org.gnome.Mutter.DisplayConfig as far as its CRTCs' colour tables go,
// on a test's private bus, in the shape version 43 answers: GetResources lists the CRTCs (by
// index, each with its kernel id, lit ones with a mode) and the outputs driving them;
// GetCrtcGamma and SetCrtcGamma take the resources' serial and a CRTC's index, refuse a stale
// serial, and keep each table in memory. A real headless compositor lists no CRTC at all, and a
// nested one ends on GetCrtcGamma; this stands in for the hardware a test machine lacks.
class DisplayConfigGammaStandIn {
 public:
  struct Table {
    std::vector<std::uint16_t> red;
    std::vector<std::uint16_t> green;
    std::vector<std::uint16_t> blue;
    bool operator==(const Table&) const = default;
    // `size` entries rising evenly from 0 to 65535.
    static Table linear(std::size_t size);
  };
  struct Crtc {
    std::uint32_t kernelId = 0;
    bool lit = true;
    std::string connector;  // the output driving it; none when empty
    std::string vendor = "Acme";
    Table table = Table::linear(256);
  };

  // Null when the bus cannot be reached or the name is taken.
  static std::unique_ptr<DisplayConfigGammaStandIn> start(const std::string& busAddress, std::vector<Crtc> crtcs);

  Table table(std::uint32_t kernelId) const;
  // Another program (a night light) writes a table.
  void setTable(std::uint32_t kernelId, Table table);
  // How many times a CRTC's table was read.
  int reads(std::uint32_t kernelId) const;
  // The hardware changed as a monitor came: a new serial, and the CRTCs listed in reverse
  // order, so that each has another index.
  void renumber();

 private:
  struct State {
    mutable std::mutex mutex;
    std::uint32_t serial = 1;
    std::vector<Crtc> crtcs;
    std::vector<int> reads;
  };
  DisplayConfigGammaStandIn(std::unique_ptr<BusStandIn> bus, std::shared_ptr<State> state)
      : bus_(std::move(bus)), state_(std::move(state)) {}

  std::unique_ptr<BusStandIn> bus_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::testing
