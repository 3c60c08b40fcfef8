// An in-process bridge on free ports for the endpoint tests.
#pragma once

#include <atomic>
#include <memory>

#include "app/bridge/bridge_server.h"
#include "app/common/clock.h"

namespace bridgetest {

// A clock that stands still until the test moves it; wall and monotonic time alike.
class TestClock : public app::Clock {
 public:
  double monotonic() const override { return now; }
  double wall() const override { return now; }
  void sleep(double seconds) const override { now = now + seconds; }
  void advance(double seconds) const { now = now + seconds; }
  mutable std::atomic<double> now{1.7e9};
};

inline constexpr const char* kFrontOrigin = "http://front.example";

inline std::unique_ptr<app::bridge::BridgeServer> start_test_bridge(
    app::bridge::BridgeServerOptions options = {}) {
  options.port = 0;
  options.ws_port = 0;
  options.allowed_origin = kFrontOrigin;
  options.workbench_version = "0.10.9";
  auto bridge = std::make_unique<app::bridge::BridgeServer>(options);
  bridge->start();
  return bridge;
}

}  // namespace bridgetest
