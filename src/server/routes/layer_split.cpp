// The layer-split routes and the generate route's "image-layer-split" workflow: thin
// handlers over app/layer_split with the signed-in account and output folder.
#include "app/layer_split/layer_split.h"
#include "server/routes/routes.h"
#include "server/server_context.h"

namespace server::routes {
namespace {

app::layer_split::LayerSplitContext layer_split_context(ServerContext& ctx) {
  const Settings settings = ctx.app_state->settings();
  app::layer_split::LayerSplitContext context;
  context.session_token = settings.session_token;
  context.device_id = settings.device_id;
  context.output_dir = settings.output_dir;
  return context;
}

}  // namespace

ApiResponse layer_split_job(ApiRequest& req) {
  return {200, app::layer_split::_process_layer_split(req.body(), layer_split_context(req.ctx))};
}

ApiResponse layer_split_analyze(ApiRequest& req) {
  return {200, app::layer_split::analyze_layers(req.body(), layer_split_context(req.ctx))};
}

ApiResponse layer_split_generate_layer(ApiRequest& req) {
  return {200, app::layer_split::generate_layer(req.body(), layer_split_context(req.ctx))};
}

}  // namespace server::routes
