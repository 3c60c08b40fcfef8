#include "app/error_classes/error_classes.h"

#include <array>

#include "app/common/text.h"
#include "app/common/utf8.h"

namespace app::error_classes {
namespace {

struct Row {
  std::string_view keyword;  // lower case
  std::string_view code;
  std::string_view title;
  std::string_view hint;
  const char* action;  // null: none
};

constexpr std::string_view kLayerNotFound = "layer_not_found";

constexpr std::string_view kPermissionTitle = "系统未允许控制 Photoshop";
constexpr std::string_view kPermissionHint =
    "系统设置 › 隐私与安全性 › 自动化 中，允许本 App 控制 Adobe Photoshop。";
constexpr std::string_view kTooManyTitle = "图层过多，自动查找已中止";
constexpr std::string_view kTooManyHint = "请在 Photoshop 中选中目标图层后重试。";
constexpr std::string_view kSyntaxTitle = "脚本语法错误";
constexpr std::string_view kSyntaxHint = "请检查 JSX 代码。";
constexpr std::string_view kEmptyTitle = "内容为空";
constexpr std::string_view kEmptyHint = "请先输入内容。";
constexpr std::string_view kModelTitle = "AI 模型还没配置好";
constexpr std::string_view kModelHint = "请在 Ombrix 的模型设置里添加模型。";

// Searched in order: the first keyword found decides, so longer forms come before the
// shorter ones they contain ("找不到文字图层" before "找不到图层").
constexpr std::array<Row, 22> kTable = {{
    {"-609", "ps_connection_lost", "与 Photoshop 的连接已断开",
     "请在 Dock 右键强制退出 Photoshop 后重新打开，再重试。", ACTION_RESTART_PS},
    {"连接无效", "ps_connection_lost", "与 Photoshop 的连接已断开",
     "请强制退出 Photoshop 后重新打开，再重试。", ACTION_RESTART_PS},
    {"当前不可用", "ps_connection_lost", "Photoshop 暂时无法响应",
     "请重试一次；若持续失败，重启 Photoshop。", ACTION_RETRY},
    {"photoshop 未启动", "ps_not_running", "Photoshop 未启动", "打开 Photoshop 后重试。",
     ACTION_OPEN_PHOTOSHOP},
    {"没有打开的文档", "no_document", "Photoshop 里没有打开的文档", "请先打开要编辑的 PSD 文档。",
     nullptr},
    {"未允许", "ps_permission", kPermissionTitle, kPermissionHint, nullptr},
    {"权限违例", "ps_permission", kPermissionTitle, kPermissionHint, nullptr},
    {"not authorized", "ps_permission", kPermissionTitle, kPermissionHint, nullptr},
    {"找不到文字图层", kLayerNotFound, "找不到目标文字图层",
     "请在 Photoshop 图层面板中选中目标图层后重试。", ACTION_SELECT_LAYER},
    {"找不到图层", kLayerNotFound, "找不到目标图层", "请在 Photoshop 图层面板中确认图层名。",
     ACTION_SELECT_LAYER},
    {"too_many_layers", "doc_too_large", kTooManyTitle, kTooManyHint, ACTION_SELECT_LAYER},
    {"图层超过 120 个", "doc_too_large", kTooManyTitle, kTooManyHint, ACTION_SELECT_LAYER},
    {"不是文字图层", "layer_not_text", "选中的图层不是文字图层",
     "请在图层面板中选中文字图层（缩略图带 T 标记）。", ACTION_SELECT_LAYER},
    {"执行脚本超时", "ps_script_timeout", "Photoshop 执行脚本超时",
     "请检查脚本是否卡在弹窗或死循环，然后重试；若文档图层很多，请先选中目标图层。", ACTION_RETRY},
    {"语法错误", "syntax_error", kSyntaxTitle, kSyntaxHint, nullptr},
    {"syntaxerror", "syntax_error", kSyntaxTitle, kSyntaxHint, nullptr},
    {"缺少音频数据", "empty_input", kEmptyTitle, kEmptyHint, nullptr},
    {"脚本内容为空", "empty_input", kEmptyTitle, kEmptyHint, nullptr},
    {"指令不能为空", "empty_input", kEmptyTitle, kEmptyHint, nullptr},
    {"未找到模型注册表", "model_not_configured", kModelTitle, kModelHint, nullptr},
    {"ai 模型还没配置好", "model_not_configured", kModelTitle, kModelHint, nullptr},
    {"模型注册表里没有可用", "model_not_configured", kModelTitle, kModelHint, nullptr},
}};

constexpr std::string_view kFullWidthColon = "：";
constexpr std::string_view kIdeographicSpace = "\u3000";

bool is_blank_ascii(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Leading blanks (ASCII and the ideographic space), never a line break.
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (is_blank_ascii(s[i])) {
      ++i;
    } else if (s.substr(i).starts_with(kIdeographicSpace)) {
      i += kIdeographicSpace.size();
    } else {
      break;
    }
  }
  return i;
}

std::string trim_blanks(std::string_view s) {
  std::string t = app::trim(s);
  std::string_view v = t;
  while (v.starts_with(kIdeographicSpace)) v.remove_prefix(kIdeographicSpace.size());
  while (v.ends_with(kIdeographicSpace)) v.remove_suffix(kIdeographicSpace.size());
  return app::trim(v);
}

// The layer name written after the first "找不到图层" / "找不到文字图层" that is followed
// by a colon: the rest of that line, trimmed; empty when there is none.
std::string missing_layer_name(std::string_view raw) {
  constexpr std::string_view kKeys[] = {"找不到图层", "找不到文字图层"};
  for (size_t pos = 0; pos < raw.size(); ++pos) {
    for (std::string_view key : kKeys) {
      if (raw.compare(pos, key.size(), key) != 0) continue;
      size_t i = pos + key.size();
      if (raw.substr(i).starts_with(kFullWidthColon)) {
        i += kFullWidthColon.size();
      } else if (i < raw.size() && raw[i] == ':') {
        ++i;
      } else {
        continue;
      }
      i = skip_blanks(raw, i);
      size_t end = raw.find_first_of("\r\n", i);
      return trim_blanks(raw.substr(i, end == std::string_view::npos ? end : end - i));
    }
  }
  return {};
}

}  // namespace

UserFacingError classify_ps_error(std::string_view raw) {
  const std::string text = app::to_lower_ascii(raw);
  for (const Row& row : kTable) {
    if (text.find(row.keyword) == std::string::npos) continue;
    UserFacingError err{std::string(row.code), std::string(row.title), std::string(row.hint),
                        row.action ? std::optional<std::string>(row.action) : std::nullopt};
    if (row.code == kLayerNotFound) {
      if (std::string name = missing_layer_name(raw); !name.empty())
        err.title = "找不到图层：" + name;
    }
    return err;
  }
  return {"unknown", "发生未知错误", "详情见错误日志，可复制其中的 UID / 路径用于反馈。",
          std::nullopt};
}

nlohmann::json to_payload(const UserFacingError& err, std::string_view raw) {
  nlohmann::json out = {{"ok", false},
                        {"error_code", err.code},
                        {"error", err.title},
                        {"hint", err.hint},
                        {"action", err.action ? nlohmann::json(*err.action) : nlohmann::json()}};
  if (!raw.empty()) out["raw"] = app::utf8_prefix(raw, RAW_TEXT_LIMIT);
  return out;
}

}  // namespace app::error_classes
