// Detection through the real tool on cards drawn with their truth: the lines the
// classical detector misses (regular weights, a capsule alone on its page, a search
// rectangle off the tile grid, two sizes on one baseline) are each one block, and no
// block is anything else.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace text_net_test {
namespace {

using nlohmann::json;

const std::vector<int> kInk = {20, 20, 20};
const std::vector<int> kWhite = {255, 255, 255};

class NetworkDetection : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;

  // The tool's blocks on the card and their matching against its truth.
  Matching detect(const json& truth, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"detect_text_blocks",
                                     dir_.path() + "/" + truth["file"].get<std::string>()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.answer["detector"], "network") << r.out;
    last_ = r.answer;
    return match(truth, r.answer["blocks"]);
  }
  json last_;
};

TEST_F(NetworkDetection, RegularWeightsFromFourteenPixelsUpAreEachOneBlock) {
  struct Case {
    const char* text;
    const char* font;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {"Free shipping on all orders", "noto-sans-sc-regular", {16, 24, 32}},
      {"Free shipping on all orders", "liberation-sans", {16, 24, 32}},
      {"新品上市", "noto-sans-sc-regular", {16, 24, 32}},
      {"低至49.45元/天", "noto-sans-sc-regular", {14, 20, 28, 36}},
  };
  int n = 0;
  for (const Case& c : cases) {
    json lines = json::array();
    double baseline = 37;  // off any tile grid
    for (int size : c.sizes) {
      lines.push_back(line(int(lines.size()), c.text, c.font, size, kInk, 43, baseline));
      baseline += size * 2.3;
    }
    const json truth =
        draw_card(dir_.path(), plain_card("regular" + std::to_string(n++), 640, 360, lines));
    const Matching m = detect(truth);
    EXPECT_TRUE(m.missed.empty()) << c.text << " " << c.font << ": " << json(m.missed) << last_;
    EXPECT_EQ(m.false_blocks, 0) << c.text << " " << c.font << ": " << last_;
  }
}

json capsule_card(const std::string& name, const std::vector<int>& box) {
  json l = line(0, "限时抢购", "noto-sans-sc-bold", 20, kWhite, (box[0] + box[2]) / 2.0,
                box[1] + (box[3] - box[1]) / 2.0 + 7, true);
  l["capsule"] = {{"kind", "round"}, {"box", box}, {"radius", 17.5}, {"colour", {235, 90, 20}}};
  return plain_card(name, 520, 420, json::array({l}));
}

TEST_F(NetworkDetection, ALoneCapsuleLineIsFoundWhateverTheSearchRectangle) {
  // White text on an orange capsule, alone on a white page, the capsule off the 16-pixel grid.
  const json truth = draw_card(dir_.path(), capsule_card("capsule", {173, 283, 357, 339}));
  const Matching whole = detect(truth);
  EXPECT_TRUE(whole.missed.empty()) << last_;
  EXPECT_EQ(whole.false_blocks, 0) << last_;
  for (const char* rect : {"154,266,374,358", "150,262,378,360", "171,281,359,341"}) {
    const Matching inside = detect(truth, {"--rect", rect});
    EXPECT_TRUE(inside.missed.empty()) << rect << " " << last_;
    EXPECT_EQ(inside.false_blocks, 0) << rect << " " << last_;
  }
}

TEST_F(NetworkDetection, TextInATightCapsuleIsTheTextNotTheCapsule) {
  // A capsule only a few pixels wider than its text, on a card of another tone: the
  // ground around the capsule and the capsule itself are not the text's ink.
  struct Case {
    const char* text;
    const char* font;
    int size;
    std::vector<int> ink, capsule, card;
    int pad_x, pad_y;
    int width = 440;  // a wider card is scaled down for the network
  };
  const Case cases[] = {
      {"特惠 99元", "wqy-zenhei", 15, kInk, kWhite, {150, 20, 30}, 6, 5},
      {"-30%", "liberation-sans-bold", 35, {200, 20, 30}, {250, 200, 30}, {40, 30, 80}, 13, 9},
      {"¥99", "noto-sans-sc-bold", 20, kWhite, {235, 90, 20}, {215, 245, 200}, 7, 5},
      {"88", "noto-serif-sc-bold", 22, kWhite, {220, 30, 40}, {225, 240, 235}, 12, 9},
      // More card than capsule around the text: the card's polarity takes the capsule for ink.
      {"SALE", "noto-sans-sc-bold", 18, kWhite, {235, 90, 20}, {222, 214, 236}, 7, 4, 1500},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "tight" + std::to_string(n++);
    json lines =
        json::array({line(0, c.text, c.font, c.size, c.ink, c.width - 226.7, 187.6, true)});
    // Drawn once to learn where the ink falls, then again inside its capsule.
    const json bare = draw_card(dir_.path(), plain_card(name, c.width, 320, lines, c.card));
    const json ink = bare["lines"][0]["box"];
    const std::vector<int> box = {ink[0].get<int>() - c.pad_x, ink[1].get<int>() - c.pad_y,
                                  ink[2].get<int>() + c.pad_x, ink[3].get<int>() + c.pad_y};
    lines[0]["capsule"] = {{"kind", "round"},
                           {"box", box},
                           {"radius", 0.4 * (box[3] - box[1])},
                           {"colour", c.capsule}};
    const json truth = draw_card(dir_.path(), plain_card(name, c.width, 320, lines, c.card));
    const Matching m = detect(truth);
    EXPECT_TRUE(m.missed.empty()) << c.text << ": " << last_;
    EXPECT_EQ(m.false_blocks, 0) << c.text << ": " << last_;
  }
}

TEST_F(NetworkDetection, TwoSizesOnOneBaselineOrOneAxisAreOneLine) {
  struct Case {
    const char* big;
    const char* small;
    const char* font;
    int big_size, small_size;
    const char* align;
  };
  const Case cases[] = {
      {"12期免息", "低至49.45元/天", "noto-sans-sc-bold", 56, 32, "baseline"},
      {"12期免息", "低至49.45元/天", "noto-sans-sc-bold", 56, 32, "middle"},
      // The small run's descenders reach below the large run.
      {"SALE", "up to 50% off", "liberation-sans", 83, 41, "baseline"},
      // The large run's box takes in the start of the small one.
      {"12期免息", "低至49.45元/天", "noto-serif-sc-regular", 33, 15, "baseline"},
  };
  int n = 0;
  for (const Case& c : cases) {
    json l = {
        {"id", 0},
        {"segments",
         json::array(
             {{{"text", c.big}, {"font", c.font}, {"size", c.big_size}, {"colour", {200, 20, 30}}},
              {{"text", c.small},
               {"font", c.font},
               {"size", c.small_size},
               {"colour", {200, 20, 30}}}})},
        {"anchor", "left"},
        {"x", 37},
        {"baseline", 141},
        {"mid", 121},
        {"gap", 4},
        {"tags", json::array()}};
    if (std::string(c.align) == "middle") l["align"] = "middle";
    const json truth = draw_card(dir_.path(), plain_card("two" + std::to_string(n++), 720, 260,
                                                         json::array({l}), {250, 240, 225}));
    const Matching m = detect(truth);
    EXPECT_TRUE(m.missed.empty()) << c.big << c.small << " " << c.align << " " << last_;
    EXPECT_EQ(m.false_blocks, 0) << c.big << c.small << " " << c.align << " " << last_;
  }
}

TEST_F(NetworkDetection, WithoutTheNetworkFilesTheClassicalDetectorAnswersAndSaysSo) {
  testsupport::TempDir empty;
  const json truth = draw_card(dir_.path(), capsule_card("fallback", {173, 283, 357, 339}));
  const ToolRun r = run_tool({"detect_text_blocks", dir_.path() + "/fallback.png"},
                             {{"ZELVOR_TEXT_MODEL_DIR", empty.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answer["detector"], "classical");
  EXPECT_NE(r.err.find("[text-net] detector_missing path=" + empty.path()), std::string::npos)
      << r.err;
  // Asking for the network then is an error, not a silent change of detector.
  const ToolRun forced =
      run_tool({"detect_text_blocks", dir_.path() + "/fallback.png", "--detector", "network"},
               {{"ZELVOR_TEXT_MODEL_DIR", empty.path()}});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.answer, nullptr);
}

}  // namespace
}  // namespace text_net_test
