#include "app/error_classes/error_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace app::error_classes {
namespace {

using nlohmann::json;

// Raw texts as Photoshop, the scripting bridge or our own scripts produce them, with the
// class each must get. Every keyword of the table appears once, in mixed case where it
// has Latin letters, buried in the noise real texts carry.
TEST(ClassifyPsError, EveryKeywordInRealisticTexts) {
  struct Case {
    const char* raw;
    const char* code;
    const char* action;  // null: none
  };
  const Case cases[] = {
      {"execution error: Adobe Photoshop 2024 got an error: General Photoshop error (-609)",
       "ps_connection_lost", "restart_ps"},
      {"错误 8800: 连接无效。\nLine: 12", "ps_connection_lost", "restart_ps"},
      {"该命令当前不可用", "ps_connection_lost", "retry"},
      {"PHOTOSHOP 未启动，无法执行", "ps_not_running", "open_photoshop"},
      {"ERROR::没有打开的文档", "no_document", nullptr},
      {"osascript: 未允许发送 Apple 事件", "ps_permission", nullptr},
      {"Error -10004: 出现权限违例。", "ps_permission", nullptr},
      {"Not Authorized to send Apple events to Adobe Photoshop.", "ps_permission", nullptr},
      {"ERROR::找不到文字图层", "layer_not_found", "select_layer"},
      {"ERROR::找不到图层", "layer_not_found", "select_layer"},
      {"ERROR::TOO_MANY_LAYERS count=431", "doc_too_large", "select_layer"},
      {"文档图层超过 120 个，已停止查找", "doc_too_large", "select_layer"},
      {"ERROR::选中的图层不是文字图层", "layer_not_text", "select_layer"},
      {"执行脚本超时（120 秒）", "ps_script_timeout", "retry"},
      {"第 3 行：语法错误", "syntax_error", nullptr},
      {"SyntaxError: Expected: ;", "syntax_error", nullptr},
      {"缺少音频数据", "empty_input", nullptr},
      {"脚本内容为空", "empty_input", nullptr},
      {"指令不能为空", "empty_input", nullptr},
      {"未找到模型注册表 /root/.ombrix/models.json", "model_not_configured", nullptr},
      {"AI 模型还没配置好：请先添加", "model_not_configured", nullptr},
      {"模型注册表里没有可用的文本模型", "model_not_configured", nullptr},
      // Earlier rows win over later ones that also occur.
      {"连接无效 (-609)", "ps_connection_lost", "restart_ps"},
      {"当前不可用；语法错误", "ps_connection_lost", "retry"},
      {"没有打开的文档；找不到图层", "no_document", nullptr},
      // Nothing known.
      {"", "unknown", nullptr},
      {"Error 1302: No such element", "unknown", nullptr},
  };
  for (const Case& c : cases) {
    UserFacingError err = classify_ps_error(c.raw);
    EXPECT_EQ(err.code, c.code) << c.raw;
    EXPECT_EQ(err.action, c.action ? std::optional<std::string>(c.action) : std::nullopt) << c.raw;
  }
}

TEST(ClassifyPsError, RowTextsAndTheUnknownRecord) {
  EXPECT_EQ(
      classify_ps_error("连接无效 -609"),
      (UserFacingError{"ps_connection_lost", "与 Photoshop 的连接已断开",
                       "请在 Dock 右键强制退出 Photoshop 后重新打开，再重试。", "restart_ps"}));
  EXPECT_EQ(
      classify_ps_error("not authorized"),
      (UserFacingError{"ps_permission", "系统未允许控制 Photoshop",
                       "系统设置 › 隐私与安全性 › 自动化 中，允许本 App 控制 Adobe Photoshop。",
                       std::nullopt}));
  EXPECT_EQ(classify_ps_error(""),
            (UserFacingError{"unknown", "发生未知错误",
                             "详情见错误日志，可复制其中的 UID / 路径用于反馈。", std::nullopt}));
}

TEST(ClassifyPsError, LayerNameAfterAColonBecomesTheTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR::找不到图层：主标题", "找不到图层：主标题"},
      {"ERROR::找不到图层: 价格 99 \nline 4", "找不到图层：价格 99"},
      {"ERROR::找不到文字图层：\u3000促销文案\u3000\r\nstack", "找不到图层：促销文案"},
      {"找不到图层 主标题", "找不到目标图层"},                       // no colon
      {"ERROR::找不到文字图层", "找不到目标文字图层"},               // no colon
      {"找不到图层：   \n主标题", "找不到目标图层"},                 // nothing left on that line
      {"找不到图层，已跳过\n找不到图层：Logo", "找不到图层：Logo"},  // the first one with a colon
  };
  for (auto [raw, title] : cases) {
    UserFacingError err = classify_ps_error(raw);
    EXPECT_EQ(err.code, "layer_not_found") << raw;
    EXPECT_EQ(err.title, title) << raw;
  }
}

TEST(ToPayload, FieldsNullActionAndRawCutByCharacters) {
  json p = to_payload(classify_ps_error("没有打开的文档"));
  EXPECT_EQ(p, json({{"ok", false},
                     {"error_code", "no_document"},
                     {"error", "Photoshop 里没有打开的文档"},
                     {"hint", "请先打开要编辑的 PSD 文档。"},
                     {"action", nullptr}}));
  EXPECT_FALSE(p.contains("raw"));
  EXPECT_FALSE(to_payload(classify_ps_error(""), "").contains("raw"));

  std::string raw;
  for (int i = 0; i < 2500; ++i) raw += "图a";  // 5000 characters, 10000 bytes
  json q = to_payload(classify_ps_error(raw), raw);
  EXPECT_EQ(q["action"], nullptr);
  EXPECT_EQ(q["raw"].get<std::string>(), raw.substr(0, 1000 * 4));  // 1000 × ("图" + "a")
  EXPECT_EQ(to_payload(classify_ps_error("-609"), "-609")["action"], "restart_ps");
  EXPECT_EQ(to_payload(classify_ps_error("-609"), "-609")["raw"], "-609");
}

}  // namespace
}  // namespace app::error_classes
