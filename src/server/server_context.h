// Process-wide state the route handlers share. Owned by main for the life of the
// process; fields other than `app_state` are set during start-up and then only read.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/bridge/bridge_server.h"
#include "app/generation/jobs.h"
#include "app/psd_template/batch_runner.h"
#include "app/psd_template/layer_tree.h"
#include "server/app_state.h"

namespace server {

struct ServerContext {
  // Origin named in every Access-Control-Allow-Origin; a request whose Origin
  // differs is refused (ZELVOR_ALLOWED_ORIGIN, default kDefaultAllowedOrigin).
  std::string allowed_origin;
  int port = 0;               // the API port (as bound)
  int bridge_port = 0;        // the bridge's HTTP port
  int bridge_ws_port = 8788;  // the bridge's WebSocket port (moved only by test suites)
  // Why the bridge did not come up; empty when it did (bridge status route).
  std::string bridge_error;
  // The Photoshop bridge; null in REST-only mode.
  std::unique_ptr<app::bridge::BridgeServer> bridge;
  // Settings and account holder; set from step 4 of start-up on.
  std::unique_ptr<AppState> app_state;
  // The layer ids of the last template layer-tree read, which saved bindings are checked
  // against (routes/psd_template.cpp).
  app::psd_template::LayerTreeMemory layer_tree_memory;
  // Generation jobs (routes/generate.cpp), made on first use.
  std::once_flag generation_jobs_once;
  std::unique_ptr<app::generation::GenerationJobs> generation_jobs;
  // The template batch runner (routes/psd_template.cpp), made on first use; declared last,
  // so its batches end before the bridge they use goes.
  std::once_flag psd_batch_runner_once;
  std::unique_ptr<app::psd_template::BatchRunner> psd_batch_runner;
};

}  // namespace server
