// Generated scripts and the probes, run through the stand-in osascript on the fake
// Photoshop object model: the control flow of the protected sections, "ERROR::" results,
// the backup list, the 120-layer limit, value validation and the injection case.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/script_agent/agent.h"
#include "app/script_agent/standin.h"
#include "support/scoped_env.h"

namespace {
using nlohmann::json;
using namespace app::script_agent;
using testsupport::ScopedEnv;

json text_layer(int id, const std::string& name, const std::string& text) {
  return {{"id", id},   {"name", name},      {"kind", "text"}, {"text", text},
          {"size", 24}, {"color", "000000"}, {"x", 0},         {"y", 0}};
}
json group(int id, const std::string& name, json layers) {
  return {{"id", id}, {"name", name}, {"kind", "group"}, {"layers", std::move(layers)}};
}

// 主标题 and 价格 inside a group named 文案, a pixel layer 背景, and a group named like a
// text layer.
json poster() {
  return {{"active", 4},
          {"layers",
           {group(1, "文案", {text_layer(2, "主标题", "夏日上新"), text_layer(3, "价格", "¥129")}),
            group(5, "按钮", {text_layer(6, "按钮字", "立即购买")}),
            {{"id", 4}, {"name", "背景"}, {"kind", "pixel"}, {"x", 0}, {"y", 0}}}}};
}

// The layer named `name` anywhere in the document tree.
const json* find(const json& layers, const std::string& name) {
  for (const auto& l : layers) {
    if (l["name"] == name) return &l;
    if (l.contains("layers")) {
      if (const json* f = find(l["layers"], name)) return f;
    }
  }
  return nullptr;
}

class GeneratedScript : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : standin_.env()) envs_.push_back(std::make_unique<ScopedEnv>(k, v));
  }
  JsxResult run(const json& actions, const json& document) {
    standin_.open_document(document);
    std::string code = actions_to_jsx(actions);
    EXPECT_FALSE(code.empty());
    return _exec_jsx(code, 20);
  }
  json layer(const std::string& name) const {
    json state = standin_.state();
    const json* l = find(state["document"]["layers"], name);
    return l ? *l : json();
  }
  script_test::StandIn standin_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(GeneratedScript, EveryActionAppliedAndBackedUp) {
  json actions = parse_actions(R"([
    {"action":"set_text","layer":"主标题","text":"今晚全场 5 折"},
    {"action":"set_fill","layer":"价格","color":"golden"},
    {"action":"set_font_size","layer":"价格","size":"12.5"},
    {"action":"rename_layer","layer":"背景","name":"底图"},
    {"action":"move_layer","layer":"按钮","dx":"15"}])");
  auto r = run(actions, poster());
  ASSERT_EQ(r.status, 200) << r.payload.dump();
  EXPECT_EQ(r.payload["output"],
            "改动图层: L:主标题, L:价格, L:价格, L:背景, L:按钮（已备份，可回滚）");
  EXPECT_EQ(layer("主标题")["text"], "今晚全场 5 折");
  EXPECT_EQ(layer("价格")["color"], "FFD700");
  EXPECT_EQ(layer("价格")["size"], 12.5);
  EXPECT_TRUE(layer("背景").is_null());
  EXPECT_EQ(layer("底图")["id"], 4);
  EXPECT_EQ(layer("按钮")["x"], 15);
  EXPECT_EQ(layer("按钮")["y"], 0);
  // Selecting by name asked for no dialog and left visibility alone.
  EXPECT_EQ(standin_.state()["last_stats"]["lastSelectDialogs"], "DialogModes.NO");
  EXPECT_EQ(standin_.state()["last_stats"]["lastSelectMakeVisible"], false);
}

TEST_F(GeneratedScript, FailingActionStopsLaterOnesAndKeepsEarlierOnes) {
  struct Case {
    std::string second;  // the failing action
    int status;
    std::string error_code;
    std::string raw_part;
  } cases[] = {
      {R"({"action":"set_text","layer":"文案","text":"x"})", 502, "layer_not_text",
       "ERROR::图层「文案」不是文字图层，请在图层面板确认"},
      {R"({"action":"set_text","layer":"副标题","text":"x"})", 502, "layer_not_found",
       "ERROR::找不到文字图层：副标题"},
      {R"({"action":"set_fill","layer":"背景","color":"#FF0000"})", 502, "layer_not_found",
       "ERROR::找不到文字图层：背景"},
      {R"({"action":"rename_layer","layer":"不存在","name":"x"})", 502, "layer_not_found",
       "ERROR::找不到图层：不存在"},
      // Refused values stop the script as uncaught errors.
      {R"({"action":"set_fill","layer":"价格","color":"#12abZZ"})", 502, "unknown",
       "颜色格式不正确：#12abZZ"},
      {R"({"action":"set_font_size","layer":"价格","size":"-3"})", 502, "unknown",
       "字号不合法：-3"},
      {R"({"action":"set_font_size","layer":"价格","size":"1.2.3"})", 502, "unknown",
       "字号不合法：1.2.3"},
      {R"({"action":"move_layer","layer":"价格","dx":"左边","dy":null})", 502, "unknown",
       "移动图层需要 dx/dy"},
  };
  for (const auto& c : cases) {
    json actions = parse_actions(
        "[{\"action\":\"set_text\",\"layer\":\"主标题\",\"text\":\"已改\"}," + c.second +
        ",{\"action\":\"set_text\",\"layer\":\"按钮字\",\"text\":\"不该改\"}]");
    ASSERT_EQ(actions.size(), 3u) << c.second;
    auto r = run(actions, poster());
    EXPECT_EQ(r.status, c.status) << c.second;
    EXPECT_EQ(r.payload["error_code"], c.error_code) << c.second << r.payload.dump();
    EXPECT_NE(r.payload["raw"].get<std::string>().find(c.raw_part), std::string::npos)
        << r.payload.dump();
    EXPECT_EQ(layer("主标题")["text"], "已改") << c.second;
    EXPECT_EQ(layer("按钮字")["text"], "立即购买") << c.second;
  }
}

TEST_F(GeneratedScript, NoDocumentAndTheLayerLimit) {
  auto r = run(parse_actions(R"([{"action":"set_fill","layer":"价格","color":"red"}])"), nullptr);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.payload["error_code"], "no_document");
  EXPECT_EQ(r.payload["raw"], "ERROR::Photoshop 里没有打开的文档");

  json layers = json::array();
  for (int i = 1; i <= 130; ++i) layers.push_back(text_layer(i, "层" + std::to_string(i), "t"));
  json document = {{"active", 1}, {"layers", layers}};
  r = run(parse_actions(R"([{"action":"set_fill","layer":"层120","color":"blue"}])"), document);
  EXPECT_EQ(r.status, 200) << r.payload.dump();
  EXPECT_EQ(layer("层120")["color"], "0000FF");
  r = run(parse_actions(R"([{"action":"rename_layer","layer":"层121","name":"x"}])"), document);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.payload["error_code"], "doc_too_large");
  EXPECT_EQ(r.payload["raw"],
            "ERROR::TOO_MANY_LAYERS::图层超过 120 个，自动查找已中止。请在 Photoshop "
            "图层面板中选中目标图层后重试。");
  // The walk stopped at its limit instead of reading every layer.
  EXPECT_EQ(standin_.state()["last_stats"]["nameReads"], 120);
  EXPECT_EQ(layer("层121")["name"], "层121");
}

TEST_F(GeneratedScript, ModelValuesStayValues) {
  const std::string hostile = "\"); app.quit(); (\"";
  const std::string text = "第一行\n第二行\xE2\x80\xA8第三段\xE2\x80\xA9 */ \\\" '";
  json document = {{"active", 1},
                   {"layers", {text_layer(1, hostile, "旧"), text_layer(2, "b", "x")}}};
  json actions = json::array(
      {{{"action", "set_text"}, {"layer", hostile}, {"text", text}},
       {{"action", "rename_layer"}, {"layer", "b"}, {"name", "x\xE2\x80\xA8y\"+app.quit()+\""}},
       {{"action", "set_fill"}, {"layer", hostile}, {"color", "\"+app.quit()+\""}}});
  auto r = run(actions, document);
  // The colour stays a (refused) value; everything before it was applied literally.
  EXPECT_EQ(r.status, 502) << r.payload.dump();
  EXPECT_NE(r.payload["raw"].get<std::string>().find("颜色格式不正确：\"+app.quit()+\""),
            std::string::npos)
      << r.payload.dump();
  EXPECT_EQ(layer(hostile)["text"], text);
  EXPECT_EQ(layer("x\xE2\x80\xA8y\"+app.quit()+\"")["id"], 2);
}

TEST_F(GeneratedScript, StyleKeepingSetterMapsRunsAroundTheChange) {
  json price = text_layer(3, "价格", "原价99元");
  price["styles"] = {{{"from", -3}, {"to", 2}, {"style", {{"font", "A"}}}},
                     {{"from", 2}, {"to", 4}, {"style", {{"font", "B"}}}},
                     {{"from", 4}, {"to", 50}, {"style", {{"font", "C"}}}}};
  standin_.open_document(
      {{"active", 3}, {"layers", {price, {{"id", 4}, {"name", "背景"}, {"kind", "pixel"}}}}});
  std::string script = "(function () {\n  var doc = app.activeDocument;\n" + jsx_helpers() +
                       "  var a = setTextKeepStyle(findLayer(doc, \"价格\"), \"原价199元\");\n"
                       "  var b = setTextKeepStyle(findLayer(doc, \"价格\"), \"原价199元\");\n"
                       "  var c = setTextKeepStyle(findLayer(doc, \"背景\"), \"x\");\n"
                       "  return a + \",\" + b + \",\" + c;\n})();\n";
  auto r = _exec_jsx(script, 20);
  // The pixel layer has no text: the fallback assignment throws, which is uncaught.
  EXPECT_EQ(r.status, 502) << r.payload.dump();
  auto state = standin_.state();
  const json* l = find(state["document"]["layers"], "价格");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ((*l)["text"], "原价199元");
  json runs = json::array();
  for (const auto& s : (*l)["styles"]) runs.push_back({s["from"], s["to"], s["style"]["font"]});
  EXPECT_EQ(runs, json::parse(R"([[0,2,"A"],[2,5,"B"],[5,6,"C"]])"));

  script = "(function () {\n  var doc = app.activeDocument;\n" + jsx_helpers() +
           "  return setTextKeepStyle(findLayer(doc, \"价格\"), \"原价199元\") + \",\" +\n"
           "      setTextKeepStyle(findLayer(doc, \"价格\"), \"新价\");\n})();\n";
  r = _exec_jsx(script, 20);
  EXPECT_EQ(r.status, 200) << r.payload.dump();
  EXPECT_EQ(r.payload["output"], "true,true");
  state = standin_.state();
  l = find(state["document"]["layers"], "价格");
  // No common part: every new character takes the style at the first difference.
  EXPECT_EQ((*l)["styles"].size(), 1u);
  EXPECT_EQ((*l)["styles"][0]["style"]["font"], "A");
}

TEST_F(GeneratedScript, ProbesReadTheDocument) {
  json inner = json::array();
  for (int i = 0; i < 45; ++i) inner.push_back(text_layer(100 + i, "t" + std::to_string(i), "v"));
  json document = {
      {"active", 2},
      {"layers", {group(1, "组", {text_layer(2, "选\"中\\层", "¥129")}), group(3, "多", inner)}}};
  standin_.open_document(document);
  auto count = _exec_jsx(layer_count_probe(), 10);
  ASSERT_EQ(count.status, 200) << count.payload.dump();
  EXPECT_EQ(json::parse(count.payload["output"].get<std::string>()),
            json({{"total", 48}, {"active", "选\"中\\层"}}));
  auto list = _exec_jsx(text_layer_list_probe(), 10);
  ASSERT_EQ(list.status, 200);
  std::string expected = "选\"中\\层＝¥129";
  for (int i = 0; i < 39; ++i) expected += "、t" + std::to_string(i) + "＝v";
  EXPECT_EQ(list.payload["output"], expected);

  standin_.open_document(nullptr);
  EXPECT_EQ(_exec_jsx(layer_count_probe(), 10).status, 502);
  EXPECT_EQ(_exec_jsx(text_layer_list_probe(), 10).payload["output"], "");
}

TEST_F(GeneratedScript, LayerContextThroughTheProbes) {
  auto exec = [](const std::string& code, double timeout) { return _exec_jsx(code, timeout); };
  std::vector<double> sleeps;
  auto sleep = [&](double s) { sleeps.push_back(s); };
  auto document_of = [](int n) {
    json layers = json::array();
    for (int i = 1; i <= n; ++i) layers.push_back(text_layer(i, "层" + std::to_string(i), "字"));
    return json{{"active", 1}, {"layers", layers}};
  };
  standin_.open_document(document_of(301));
  auto context = collect_layer_context(exec, sleep);
  EXPECT_EQ(context.layer_warning, "文档共有 301 个图层，自动读取清单会卡死 Photoshop，已跳过。");
  EXPECT_EQ(context.layer_hint, "用户当前选中的图层：层1");
  EXPECT_EQ(standin_.state()["runs"], 1);

  standin_.open_document(document_of(300));
  context = collect_layer_context(exec, sleep);
  EXPECT_EQ(context.layer_warning, "");
  EXPECT_EQ(context.layer_hint.rfind("用户当前选中的图层：层1；其余文字图层：层1＝字、层2＝字", 0),
            0u);

  standin_.open_document(
      {{"active", nullptr}, {"layers", {{{"id", 1}, {"name", "底"}, {"kind", "pixel"}}}}});
  context = collect_layer_context(exec, sleep);
  EXPECT_EQ(context.layer_hint, "");
  EXPECT_EQ(context.layer_warning, "Photoshop 当前文档里没有文字图层，缺少可对照的图层名");
  EXPECT_TRUE(sleeps.empty());

  // The list probe fails twice: one pause between, the last error is the warning.
  int calls = 0;
  auto failing = [&](const std::string& code, double timeout) -> JsxResult {
    ++calls;
    EXPECT_EQ(timeout, code == layer_count_probe() ? 10 : 20);
    if (code == layer_count_probe()) return {200, {{"output", "{\"total\": 5, \"active\": \"\"}"}}};
    if (calls == 2) throw std::runtime_error("first failure");
    return {504, {{"error", " Photoshop 执行脚本超时 "}}};
  };
  context = collect_layer_context(failing, sleep);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, std::vector<double>{0.8});
  EXPECT_EQ(context.layer_warning, "Photoshop 执行脚本超时");
  auto silent = [](const std::string&, double) -> JsxResult { return {502, json::object()}; };
  EXPECT_EQ(collect_layer_context(silent, sleep).layer_warning, "读取 Photoshop 图层清单失败");
}

}  // namespace
