// The agent's pure rules: action and colour words, answer parsing, the rollback hint and
// the string literal that carries model values into scripts.
#include "app/script_agent/agent.h"

#include <gtest/gtest.h>

namespace {
using nlohmann::json;
using namespace app::script_agent;

TEST(AgentWords, ActionWordsNormalised) {
  struct Case {
    const char* word;
    const char* action;  // nullptr: not an action
  } cases[] = {
      {"set_text", "set_text"},
      {"setText", "set_text"},
      {"SET-TEXT", "set_text"},
      {" 改价格 ", "set_text"},
      {"红色", "set_fill"},
      {"setfill", "set_fill"},
      {"Set-Font-Size", "set_font_size"},
      {"调字号", "set_font_size"},
      {"renameLayer", "rename_layer"},
      {"移动图层", "move_layer"},
      {"delete_layer", nullptr},
      {"", nullptr},
      {"app.quit", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_action(c.word);
    if (c.action) {
      EXPECT_EQ(got, c.action) << c.word;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.word;
    }
  }
}

TEST(AgentWords, EveryColourWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"gold", "#FFD700"},   {"Golden", "#FFD700"}, {"金色", "#FFD700"},   {"red", "#FF0000"},
      {"红色", "#FF0000"},   {"blue", "#0000FF"},   {"蓝色", "#0000FF"},   {"green", "#00FF00"},
      {"绿色", "#00FF00"},   {"black", "#000000"},  {"黑色", "#000000"},   {"white", "#FFFFFF"},
      {"白色", "#FFFFFF"},   {"gray", "#808080"},   {"grey", "#808080"},   {"灰色", "#808080"},
      {"orange", "#FFA500"}, {"橙色", "#FFA500"},   {"yellow", "#FFFF00"}, {"黄色", "#FFFF00"},
      {"purple", "#800080"}, {"紫色", "#800080"},   {"pink", "#FFC0CB"},   {" 粉色 ", "#FFC0CB"},
  };
  for (const auto& [word, hex] : cases) EXPECT_EQ(color_for_word(word), hex) << word;
  EXPECT_EQ(color_for_word("#FF0000"), std::nullopt);
  EXPECT_EQ(color_for_word("金"), std::nullopt);
}

TEST(AgentParsing, FencedAndBareAnswersParseTheSame) {
  const std::string bare =
      R"([{"action":"setText","layer":" 主标题 ","text":"今晚 5 折"},)"
      R"({"action":"红色","layer":"价格","color":"red"},)"
      R"({"action":"move_layer","layer":"logo","dx":"12","dy":null},)"
      R"({"action":"set_font_size","layer":"价格","size":12.5},)"
      R"({"action":"delete_layer","layer":"背景"},{"action":"set_text","text":"无图层"},)"
      R"({"action":"set_text","layer":"   "},"set_text",7,{"action":"rename_layer","layer":1,"name":2}])";
  json expected = json::parse(R"([
    {"action":"set_text","layer":"主标题","text":"今晚 5 折","color":"","name":""},
    {"action":"set_fill","layer":"价格","text":"","color":"red","name":""},
    {"action":"move_layer","layer":"logo","text":"","color":"","name":"","dx":"12"},
    {"action":"set_font_size","layer":"价格","text":"","color":"","name":"","size":12.5},
    {"action":"rename_layer","layer":"1","text":"","color":"","name":"2"}])");
  EXPECT_EQ(parse_actions(bare), expected);
  EXPECT_EQ(parse_actions("好的：\n```JSON\n" + bare + "\n```\n以上。"), expected);
  EXPECT_EQ(parse_actions("```\n" + bare + "```"), expected);
  for (const char* junk : {"", "[]", "没有动作", "] [", "[{\"action\":", "{\"a\":[1]}x]",
                           "```json\n{\"action\":\"set_text\"}\n```"}) {
    EXPECT_EQ(parse_actions(junk), json::array()) << junk;
  }
}

TEST(AgentRollbackHint, DistinctSortedNames) {
  json actions = json::array({{{"action", "set_text"}, {"layer", "b"}},
                              {{"action", "set_fill"}, {"layer", "a"}},
                              {{"action", "move_layer"}, {"layer", "b"}}});
  EXPECT_EQ(rollback_hint(actions), "可回滚：本次改动的图层 = a, b");
  EXPECT_EQ(rollback_hint(json::array()), "");
  EXPECT_EQ(rollback_hint(json::array({{{"action", "set_text"}}})),
            "可回滚：本次改动的图层 = （无）");
}

TEST(AgentScript, LiteralsEscapeEverythingThatEndsAString) {
  EXPECT_EQ(js_string_literal("主标题"), "\"主标题\"");
  EXPECT_EQ(js_string_literal("\"); app.quit(); (\""), R"("\"); app.quit(); (\"")");
  EXPECT_EQ(js_string_literal("a\\b\nc\x01"), R"("a\\b\nc\u0001")");
  EXPECT_EQ(js_string_literal("行\xE2\x80\xA8分\xE2\x80\xA9段"), R"("行\u2028分\u2029段")");
  EXPECT_EQ(actions_to_jsx(json::array()), "");
}

}  // namespace
