// An in-process bridge on free ports for the endpoint tests.
#pragma once

#include <memory>

#include "app/bridge/bridge_server.h"

namespace bridgetest {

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
