#include "app/psd_template/layer_tree.h"

#include <mutex>

#include "app/bridge/bridge_call.h"
#include "app/bridge/contract.h"
#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/psd_template/template_store.h"

namespace app::psd_template {
namespace {

using nlohmann::json;

void collect_ids(const json& layers, std::set<long long>& out) {
  if (!layers.is_array()) return;
  for (const json& layer : layers) {
    if (!layer.is_object()) continue;
    const json id = layer.value("id", json());
    long long n = 0;
    if (id.is_number_integer())
      out.insert(id.get<long long>());
    else if (id.is_string() && parse_int(id.get<std::string>(), n))
      out.insert(n);
    collect_ids(layer.value("children", json()), out);
    collect_ids(layer.value("layers", json()), out);
  }
}

}  // namespace

void LayerTreeMemory::replace(std::set<long long> ids) {
  std::lock_guard hold(lock_);
  ids_ = std::move(ids);
}

std::set<long long> LayerTreeMemory::ids() const {
  std::lock_guard hold(lock_);
  return ids_;
}

std::set<long long> layer_ids(const json& layers) {
  std::set<long long> out;
  collect_ids(layers, out);
  return out;
}

json read_layer_tree(const TemplateStore& store, bridge::BridgeState* state,
                     const std::string& template_id, LayerTreeMemory& memory) {
  store.get_template(template_id);  // id test, then the record
  const json opened = bridge::bridge_call(
      state, bridge::cmd::kOpenPsd,
      {{bridge::field::kFilePath, platform::path_to_utf8(store.template_source_path(template_id))}},
      LAYER_TREE_OPEN_TIMEOUT);
  const json document_id = app::json_member(opened, bridge::field::kDocumentId);
  const json listed =
      bridge::bridge_call(state, bridge::cmd::kListLayers,
                          {{bridge::field::kDocumentId, document_id},
                           {bridge::field::kMaxDepth, bridge::LIST_LAYERS_MAX_DEPTH},
                           {bridge::field::kMaxCount, bridge::LIST_LAYERS_MAX_COUNT}},
                          LAYER_TREE_LIST_TIMEOUT);
  const json layers = app::json_member(listed, bridge::field::kLayers);
  memory.replace(layer_ids(layers));
  return {{"ok", true},
          {"document_id", document_id},
          {"document_name", app::json_member(opened, bridge::field::kDocumentName)},
          {"width", app::json_member(opened, bridge::field::kWidth)},
          {"height", app::json_member(opened, bridge::field::kHeight)},
          {"layers", layers}};
}

json save_bindings(TemplateStore& store, const std::string& template_id, const json& variables,
                   const json& field_definitions, const LayerTreeMemory& memory) {
  if (template_id.empty()) throw AppError(ErrorCode::kInvalidInput, "缺少 template_id");
  if (!variables.is_array() || variables.empty())
    throw AppError(ErrorCode::kInvalidInput, "至少要绑定一个图层");
  const json normalized = normalize_variables(variables);
  if (normalized.empty())
    throw AppError(ErrorCode::kInvalidInput, "绑定变量缺少 ps_id（请重新读取图层树后保存）");
  const std::set<long long> known = memory.ids();
  if (!known.empty()) {
    for (const json& v : normalized) {
      if (known.count(v["ps_id"].get<long long>())) continue;
      const std::string label = v["label"].get<std::string>();
      throw AppError(ErrorCode::kInvalidInput,
                     "图层 " +
                         (label.empty() ? std::to_string(v["ps_id"].get<long long>()) : label) +
                         " 不在最近读取的图层树里，请重新读取图层后再保存");
    }
  }
  return store.save_slot_config(template_id, normalized, field_definitions);
}

}  // namespace app::psd_template
