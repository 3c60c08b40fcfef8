// The layer context given to the model: the real names of the open document's text
// layers, read by two probes, or a warning when they cannot or should not be read.
#include <string>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/script_agent/agent.h"

namespace app::script_agent {
using nlohmann::json;

LayerContext collect_layer_context(const ExecFn& exec, const SleepFn& sleep) {
  LayerContext context;
  long long total = -1;
  std::string active;
  try {
    JsxResult count = exec(layer_count_probe(), 10);
    if (count.status == 200) {
      json parsed = parse_json(count.payload.value("output", std::string()));
      auto t = parsed.find("total");
      if (t != parsed.end() && t->is_number()) total = t->get<long long>();
      auto a = parsed.find("active");
      if (a != parsed.end() && a->is_string()) active = trim(a->get<std::string>());
    }
  } catch (const std::exception&) {
    total = -1;
    active.clear();
  }
  if (total > LAYER_SCAN_LIMIT) {
    context.layer_warning =
        "文档共有 " + std::to_string(total) + " 个图层，自动读取清单会卡死 Photoshop，已跳过。";
    if (!active.empty()) context.layer_hint = "用户当前选中的图层：" + active;
    return context;
  }
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) sleep(0.8);
    try {
      JsxResult list = exec(text_layer_list_probe(), 20);
      if (list.status == 200) {
        std::string hint = trim(list.payload.value("output", std::string()));
        if (!active.empty()) hint = "用户当前选中的图层：" + active + "；其余文字图层：" + hint;
        context.layer_hint = hint;
        if (hint.empty())
          context.layer_warning = "Photoshop 当前文档里没有文字图层，缺少可对照的图层名";
        return context;
      }
      auto e = list.payload.find("error");
      error = e != list.payload.end() && e->is_string() ? e->get<std::string>() : "";
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  error = trim(error);
  context.layer_warning = error.empty() ? "读取 Photoshop 图层清单失败" : error;
  return context;
}

}  // namespace app::script_agent
