// What the layer-split calls share: the base addresses of a context, layer ids made safe
// for file names and the folder of layer references.
#include "app/common/fs.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"
#include "app/layer_split/layer_split.h"
#include "app/platform/paths.h"

namespace app::layer_split {

std::string safe_layer_id(std::string_view id) {
  // One "_" per character, not per byte of a multi-byte character.
  std::string out;
  for (size_t i = 0; i < id.size() && out.size() < 60; i += utf8_step(id, i)) {
    const char c = id[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? "layer" : out;
}

std::string direct_base(const LayerSplitContext& context) {
  return context.direct_base_url.empty() ? gateway::direct_base_url() : context.direct_base_url;
}

std::string gateway_base(const LayerSplitContext& context) {
  return context.gateway_base_url.empty() ? gateway::gateway_base_url() : context.gateway_base_url;
}

std::filesystem::path layer_reference_dir() {
  return home_dir() / "Pictures" / platform::path_from_utf8("Zelvor电商/拆层参考");
}

}  // namespace app::layer_split
