#include "app/script_agent/agent.h"
#include "app/common/json.h"

#include <algorithm>
#include <set>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/providers/chat.h"
#include "app/providers/registry.h"

namespace app::script_agent {
using nlohmann::json;

namespace {

struct WordRow {
  const char* action;
  std::initializer_list<const char*> words;
};

const WordRow kActionWords[] = {
    {"set_text",
     {"set_text", "setText", "改字", "替换", "换文字", "改价格", "改内容", "改数字", "改文本",
      "改文案", "改标题", "改文字"}},
    {"set_fill",
     {"set_fill", "setFill", "变色", "改色", "染红", "染蓝", "染金", "调色", "改填充", "红色",
      "蓝色", "金色", "换颜色", "改颜色"}},
    {"set_font_size",
     {"set_font_size", "setFontSize", "字号", "调大", "调小", "放大字号", "缩小字号", "改字体大小",
      "改字号", "调字号"}},
    {"rename_layer", {"rename_layer", "renameLayer", "改名", "改图层名", "重命名图层"}},
    {"move_layer", {"move_layer", "moveLayer", "上移", "下移", "挪图层", "移图层", "移动图层"}},
};

const WordRow kColorWords[] = {
    {"#FFD700", {"gold", "golden", "金色"}}, {"#FF0000", {"red", "红色"}},
    {"#0000FF", {"blue", "蓝色"}},           {"#00FF00", {"green", "绿色"}},
    {"#000000", {"black", "黑色"}},          {"#FFFFFF", {"white", "白色"}},
    {"#808080", {"gray", "grey", "灰色"}},   {"#FFA500", {"orange", "橙色"}},
    {"#FFFF00", {"yellow", "黄色"}},         {"#800080", {"purple", "紫色"}},
    {"#FFC0CB", {"pink", "粉色"}},
};

std::string action_key(std::string_view word) {
  std::string key = to_lower_ascii(trim(word));
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

std::string remove_fences(std::string_view answer) {
  std::string out;
  for (size_t i = 0; i < answer.size();) {
    if (answer.substr(i, 3) == "```") {
      i += 3;
      if (to_lower_ascii(answer.substr(i, 4)) == "json") i += 4;
      continue;
    }
    out += answer[i++];
  }
  return trim(out);
}

}  // namespace

const std::string& system_prompt() {
  static const std::string prompt =
      "你是 Photoshop 自动化助手。用户的自然语言指令会转成受控 JSX 动作。\n"
      "只允许以下 5 种动作，禁止任何其它动作：\n"
      "1. set_text：修改文字图层的文字内容（layer、text 两个字段必填）\n"
      "2. set_fill：修改文字图层填充颜色（layer、color 字段必填，color 是十六进制如 #FF0000）\n"
      "3. set_font_size：修改文字图层字号（layer、size 字段必填，size 是数字）\n"
      "4. rename_layer：修改图层名称（layer、name 字段必填）\n"
      "5. move_layer：移动图层（layer、dx、dy 字段必填，单位像素）\n"
      "\n"
      "图层定位用 layer 字段：如果用户消息里附带了“当前 PSD 文字图层清单”，layer\n"
      "必须从中选取与需求最匹配的真实图层名（清单里的名字可能就是文字内容本身，\n"
      "例如价格图层就叫“¥129”）；没有清单时才用需求里出现的图层名；都拿不准就\n"
      "留空字符串。\n"
      "只输出 JSON 数组，形如：\n"
      "[{\"action\":\"set_text\",\"layer\":\"主标题\",\"text\":\"今晚全场 5 折\"},\n"
      " {\"action\":\"set_fill\",\"layer\":\"价格\",\"color\":\"#FF0000\"}]\n"
      "如果无法识别或指令里没有任何可执行的动作，只输出 []。\n"
      "不要输出任何解释、代码块或 Markdown。";
  return prompt;
}

std::optional<std::string> normalize_action(std::string_view word) {
  std::string key = action_key(word);
  for (const auto& row : kActionWords) {
    for (const char* w : row.words) {
      if (action_key(w) == key) return row.action;
    }
  }
  return std::nullopt;
}

std::optional<std::string> color_for_word(std::string_view word) {
  std::string key = to_lower_ascii(trim(word));
  for (const auto& row : kColorWords) {
    for (const char* w : row.words) {
      if (key == w) return row.action;
    }
  }
  return std::nullopt;
}

json parse_actions(std::string_view answer) {
  json actions = json::array();
  std::string text = remove_fences(answer);
  size_t first = text.find('[');
  size_t last = text.rfind(']');
  if (first == std::string::npos || last == std::string::npos || last < first) return actions;
  json parsed = parse_json_or_discarded(text.substr(first, last - first + 1));
  if (!parsed.is_array()) return actions;
  for (const auto& item : parsed) {
    if (!item.is_object()) continue;
    auto action = normalize_action(scalar_member(item, "action"));
    if (!action) continue;
    std::string layer = trim(scalar_member(item, "layer"));
    if (layer.empty()) continue;
    json record = {{"action", *action},
                   {"layer", layer},
                   {"text", scalar_member(item, "text")},
                   {"color", scalar_member(item, "color")},
                   {"name", scalar_member(item, "name")}};
    for (const char* key : {"size", "dx", "dy"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_null()) record[key] = *it;
    }
    actions.push_back(std::move(record));
  }
  return actions;
}

json translate_to_actions(std::string_view request, std::string_view model_id,
                          std::string_view layer_hint) {
  if (trim(request).empty()) return json::array();
  if (auto problem = providers::configuration_error("llm")) {
    throw AppError(ErrorCode::kInternal, *problem);
  }
  auto provider = providers::resolve_llm(model_id);
  if (!provider) {
    throw AppError(ErrorCode::kInternal,
                   providers::configuration_error("llm").value_or("AI 模型还没配置好"));
  }
  std::string user(request);
  if (!layer_hint.empty()) {
    user +=
        "\n\n【当前 PSD 文字图层清单（真实图层名＝当前文字内容，layer 字段优先从中精确选取）】\n";
    user += layer_hint;
  }
  json messages = json::array(
      {{{"role", "system"}, {"content", system_prompt()}}, {{"role", "user"}, {"content", user}}});
  providers::ChatOptions options;
  options.timeout_seconds = NL_CHAT_TIMEOUT_SECONDS;
  options.max_tokens = 1024;
  options.temperature = 0.1;
  std::string answer;
  try {
    answer = providers::chat_complete(providers::chat_endpoint(*provider), messages, options);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kInternal, std::string("识别请求失败：") + e.what());
  }
  return parse_actions(answer);
}

std::string rollback_hint(const json& actions) {
  if (!actions.is_array() || actions.empty()) return {};
  std::set<std::string> names;
  for (const auto& a : actions) {
    std::string layer = a.is_object() ? scalar_member(a, "layer") : "";
    if (!layer.empty()) names.insert(layer);
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "可回滚：本次改动的图层 = " + (joined.empty() ? std::string("（无）") : joined);
}

}  // namespace app::script_agent
