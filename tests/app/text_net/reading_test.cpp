// Reading lines back through the real tool: the recognition network reads the lines a
// designer edits (prices with ¥ and 元, decimals, Latin, CJK) exactly from their box.
#include <gtest/gtest.h>

#include "app/text_net/text_net.h"
#include "card_fixture.h"

namespace text_net_test {
namespace {

using nlohmann::json;

TEST(NetworkReading, LinesOfACardReadBackExactly) {
  testsupport::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"低至49.45元/天", "noto-sans-sc-regular"},
      {"限时特惠 ¥129", "noto-sans-sc-bold"},
      {"Free shipping on all orders", "liberation-sans"},
      {"特惠 129元", "noto-serif-sc-bold"},
      {"满300减50", "wqy-zenhei"},
      {"¥1388.23", "dejavu-sans-bold"}};
  json lines = json::array();
  double baseline = 53;
  for (const auto& [text, font] : texts) {
    const int size = 22 + 6 * int(lines.size());
    lines.push_back(line(int(lines.size()), text, font, size, {30, 30, 40}, 41, baseline));
    baseline += size * 1.9;
  }
  const json truth = draw_card(dir.path(), plain_card("read", 760, 700, lines, {252, 246, 236}));
  for (const json& l : truth["lines"]) {
    const auto& b = l["box"];
    const std::string rect =
        std::to_string(b[0].get<int>() - 2) + "," + std::to_string(b[1].get<int>() - 2) + "," +
        std::to_string(b[2].get<int>() + 2) + "," + std::to_string(b[3].get<int>() + 2);
    const ToolRun r = run_tool({"read_line", dir.path() + "/read.png", "--rect", rect});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        app::text_net::same_text(r.answer["text"].get<std::string>(), l["text"].get<std::string>()))
        << l["text"] << " read as " << r.answer;
    EXPECT_GT(r.answer["confidence"].get<double>(), 0.8) << r.answer;
  }
}

TEST(NetworkReading, WithoutTheNetworkFilesReadingIsAnErrorOfTheTool) {
  testsupport::TempDir dir, empty;
  draw_card(dir.path(),
            plain_card("one", 200, 80,
                       json::array({line(0, "包邮", "noto-sans-sc-bold", 30, {0, 0, 0}, 20, 50)})));
  const ToolRun r =
      run_tool({"read_line", dir.path() + "/one.png"}, {{"ZELVOR_TEXT_MODEL_DIR", empty.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recognition network is not installed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace text_net_test
