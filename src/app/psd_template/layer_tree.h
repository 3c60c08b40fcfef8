// Reading a template's layer tree through Photoshop, and the memory of the layer ids
// of the most recent read (any template), which bindings are checked against.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_state.h"

namespace app::psd_template {

class TemplateStore;

// Bridge waits of the layer-tree read, in seconds.
inline constexpr int LAYER_TREE_OPEN_TIMEOUT = 120;
inline constexpr int LAYER_TREE_LIST_TIMEOUT = 30;

// The layer ids of the most recent read, replaced as a whole under its lock; empty until
// the first read. One per process, held by the server context; thread-safe.
class LayerTreeMemory {
 public:
  void replace(std::set<long long> ids);
  // The ids held; empty means no tree was read since start.
  std::set<long long> ids() const;

 private:
  mutable std::mutex lock_;
  std::set<long long> ids_;
};

// Opens the template's source.psd in Photoshop and lists its layers; replaces the
// memory with their ids and answers {"ok", "document_id", "document_name", "width",
// "height", "layers"}. The document stays open. Throws kNotFound when the template
// does not count, and the bridge's errors as they are.
nlohmann::json read_layer_tree(const TemplateStore& store, bridge::BridgeState* bridge,
                               const std::string& template_id, LayerTreeMemory& memory);

// The ids of a layer list (the "id" of each layer and of the layers nested in its
// "children" or "layers"), those that are whole numbers.
std::set<long long> layer_ids(const nlohmann::json& layers);

// The save-config rules: "缺少 template_id", "至少要绑定一个图层", "绑定变量缺少 ps_id
// （请重新读取图层树后保存）", and the check against `memory` (when not empty). Returns the
// stored bindings.
nlohmann::json save_bindings(TemplateStore& store, const std::string& template_id,
                             const nlohmann::json& variables,
                             const nlohmann::json& field_definitions,
                             const LayerTreeMemory& memory);

}  // namespace app::psd_template
