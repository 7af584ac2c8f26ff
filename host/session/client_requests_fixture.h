#pragma once

#include <string>

#include "host/session/client_session_handlers_fixture.h"

namespace tavrel::testing {

// How a test client is set up.
struct ClientSetup {
  std::string name = "Pocket";
  std::string device;  // the phone endpoint id; none when empty
  bool videoRoute = true;
  DataSaverMode mode = DataSaverMode::standard;
  bool displays = true;  // lists displays and desks in its features
};

// The client session layer with clients set up directly: authorised, armed LAN clients with a
// device identity, a name and a pipeline, without running the handshake each time.
class ClientRequestsTest : public ClientSessionHandlersTest {
 protected:
  HostClientID clearedClient(ClientSetup setup = {}) {
    const HostClientID id = bench.addLANClient();
    lan().armed.insert(id);
    bench.authorize(id);
    bench.name(id, setup.name);
    bench.onMain([&] {
      if (!setup.device.empty()) service().clientSession(id).setPhoneEndpointID(setup.device);
      if (setup.displays) service().clientSession(id).setFeatures(ClientFeatures::displays | ClientFeatures::desks);
    });
    auto& pipeline = *bench.neighbours.pipelines.at(id);
    pipeline.hasVideoRoute = setup.videoRoute;
    pipeline.dataSaverMode = setup.mode;
    return id;
  }

  // Runs `body` on the main actor and everything it starts.
  template <class F>
  void onMain(F&& body) {
    bench.onMain(std::forward<F>(body));
    run();
  }

  FakeFitScreenSession& fit() { return *bench.neighbours.fitScreen; }
  FakeSessionCaptureManagement& captureSide() { return *bench.neighbours.capture; }
};

}  // namespace tavrel::testing
