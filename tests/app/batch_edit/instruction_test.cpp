// Edits from one sentence: the numbered overview the model sees, the answer parsing, the
// question over real TLS with its retries, and the whole flow on rendered cards (what is
// written, what is left alone, and the reports of every way it can stop short).
#include <filesystem>

#include <gtest/gtest.h>

#include "app/batch_edit/instruction_edit.h"
#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "cards.h"
#include "lines.h"
#include "model_suite.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace batch_edit_test {
namespace {

namespace fs = std::filesystem;
using app::batch_edit::instruction_edit;
using app::batch_edit::locate_by_instruction;
using app::batch_edit::parse_locate_answer;
using app::text_toolkit::TextBlock;
using nlohmann::json;

const char* const kPrompt =
    "你是电商图片改字助手。用户会给你一张图，图上**已用红框和红底序号**"
    "标出了所有候选文字块，另外给你"
    "一句修改要求。\n"
    "请找出要求里提到、需要修改的那些块，并给出该块**现在的完整原文**和**改成什么**。\n"
    "输出 JSON 数组，每个元素：{\"i\":候选块序号, \"original\":\"该块现在的完整原文\", "
    "\"new\":\"改成什么\"}。\n"
    "序号必须来自图上红底数字。原文要一字不差照抄图上的内容（含数字、符号、单位）。\n"
    "只输出 JSON，不要任何解释。如果没有任何块需要改，输出 []。";

std::array<int, 3> px(const app::image::Image& img, int x, int y) {
  return {img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2)};
}

TEST(InstructionOverlay, BoxesAndNumberTagsAboveOrInsideAtTheTop) {
  const app::image::Image img(500, 400, 3, 200);
  const std::vector<TextBlock> blocks{{Rect{10, 0, 110, 40}, {}},       // touches the top
                                      {Rect{100, 200, 300, 260}, {}},   // room above
                                      {Rect{600, 600, 700, 700}, {}}};  // outside: skipped
  const app::image::Image out = app::batch_edit::_overlay_blocks(img, blocks);
  ASSERT_EQ(out.width, 800);
  ASSERT_EQ(out.height, 640);
  const int s = 14;  // max(14, trunc(0.016 * 640))
  const std::array<int, 3> outline{255, 32, 32}, tag{220, 20, 20}, grey{200, 200, 200};
  // Block 2 (scaled to 160, 320, 480, 416): outline 2 pixels wide, tag above the box.
  EXPECT_EQ(px(out, 300, 320), outline);
  EXPECT_EQ(px(out, 300, 321), outline);
  EXPECT_EQ(px(out, 300, 322), grey);
  EXPECT_EQ(px(out, 479, 380), outline);
  EXPECT_EQ(px(out, 480, 380), grey);
  EXPECT_EQ(px(out, 161, 320 - s - 4), tag);
  EXPECT_EQ(px(out, 161, 319), tag);
  // Block 1 (16, 0, 176, 64) touches the top: its tag sits inside the box's bottom.
  EXPECT_EQ(px(out, 100, 0), outline);
  EXPECT_EQ(px(out, 17, 64 - s - 4), tag);
  EXPECT_EQ(px(out, 175, 30), outline);
  // Each tag carries its number in white.
  auto whites = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += px(out, x, y) == std::array<int, 3>{255, 255, 255};
    return n;
  };
  EXPECT_GT(whites(16, 64 - s - 4, 40, 64), 5);
  EXPECT_GT(whites(160, 320 - s - 4, 184, 320), 5);
  EXPECT_EQ(whites(0, 0, 800, 640), whites(16, 46, 40, 64) + whites(160, 302, 184, 320));
  // The numbers are set in an installed face at the label size, not in the built-in
  // bitmap digits: anti-aliased edges and the face's digit height.
  int edge = 0, top = 64, bottom = 0;
  for (int y = 46; y < 64; ++y) {
    for (int x = 16; x < 40; ++x) {
      const auto c = px(out, x, y);
      if (c != tag && c != std::array<int, 3>{255, 255, 255} && c[0] > 220) ++edge;
      if (c[0] >= 220 && c[1] > 120) top = std::min(top, y), bottom = std::max(bottom, y + 1);
    }
  }
  EXPECT_GT(edge, 3);
  const auto one = app::text_toolkit::render_text_alpha("1", kLatinBoldFont, s);
  ASSERT_TRUE(one);
  EXPECT_NEAR(bottom - top, one->height, 1);
}

TEST(InstructionAnswer, HitsOfTheAnswer) {
  const std::vector<TextBlock> blocks{
      {Rect{0, 0, 10, 10}, {}}, {Rect{20, 0, 30, 10}, {}}, {Rect{40, 0, 50, 10}, {}}};
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::tuple<int, std::string, std::string>> hits;  // index, original, new
  } cases[] = {
      {"prose and a fence around the array",
       "好的：\n```json\n[{\"i\": 2, \"original\": \" 5折 \", \"new\": \"3折\"}]\n```",
       {{1, "5折", "3折"}}},
      {"numbers 0 and past the blocks dropped, text numbers read",
       R"([{"i":0,"original":"a","new":"b"},{"i":4,"original":"c","new":"d"},
           {"i":"3","original":"e","new":"f"},{"i":"x","new":"g"},7,{"i":1.0,"new":"h"}])",
       {{2, "e", "f"}, {0, "", "h"}}},
      {"a block named twice: first place, later new, original filled once",
       R"([{"i":3,"new":""},{"i":1,"original":"x","new":"y"},
           {"i":3,"original":"旧","new":"新"},{"i":3,"original":"别","new":""}])",
       {{2, "旧", "新"}, {0, "x", "y"}}},
      {"missing members are empty, numbers kept as text", R"([{"i":1,"new":30}])", {{0, "", "30"}}},
      {"no array", "没有需要改的", {}},
      {"broken array", "[{\"i\":1,", {}},
  };
  for (const Case& c : cases) {
    const auto hits = parse_locate_answer(c.answer, blocks);
    std::vector<std::tuple<int, std::string, std::string>> got;
    for (const auto& h : hits) {
      got.emplace_back(h.index, h.original, h.new_text);
      EXPECT_EQ(h.bbox, blocks[size_t(h.index)].bbox) << c.name;
    }
    EXPECT_EQ(got, c.hits) << c.name;
  }
}

// The fake provider's locator answers each request with the next scripted reply.
class Instruction : public ModelSuite<Instruction> {
 protected:
  void SetUp() override {
    app::atomic_write_text(
        registry_,
        json{{"models",
              {{{"id", "locator"}, {"url", provider_->base_url() + "/v1"}, {"apiKey", "sk-test"}}}}}
            .dump());
    fs::create_symlink(kCjkBoldFont, fonts_.path() + "/NotoSansCJK-Bold.ttc");
    fs::create_symlink(kCjkFont, fonts_.path() + "/NotoSansCJK-Regular.ttc");
    plane_ = card(520, 300, {250, 244, 236});
    sale_ = draw_text(plane_, "限时5折", kCjkBoldFont, 48, {40, 30, 30}, 30, 40);
    title_ = draw_text(plane_, "新品上市", kCjkBoldFont, 40, {200, 40, 40}, 30, 170);
    write_card(image_, plane_);
    blocks_ = app::text_toolkit::detect_text_blocks(grey_of(plane_));
    for (size_t k = 0; k < blocks_.size(); ++k) {
      const Rect& b = blocks_[k].bbox;
      if (b.x0 <= sale_.x0 && b.y0 <= sale_.y0 && b.x1 >= sale_.x1 && b.y1 >= sale_.y1)
        sale_no_ = int(k) + 1;
    }
  }
  void script(const std::vector<json>& replies) {
    app::providers::HttpsRequest req;
    req.method = "POST";
    req.url = provider_->base_url() + "/script";
    req.body = json{{"replies", replies}}.dump();
    ASSERT_EQ(app::providers::https_request(req).status, 200);
  }
  std::string hit(int i, const std::string& original, const std::string& next) {
    return json::array({{{"i", i}, {"original", original}, {"new", next}}}).dump();
  }
  json run(const std::string& sentence = "把5折改成3折", bool grouped = true) {
    return instruction_edit(
        {image_}, sentence, std::nullopt, grouped,
        [&](const std::string& l) { lines_.push_back(l); }, out_, nullptr,
        [&](double s) { pauses_.push_back(s); });
  }

  testsupport::TempDir fonts_, data_;
  std::string out_ = work_.path() + "/out";
  ColorPlane plane_;
  Rect sale_, title_;
  std::vector<TextBlock> blocks_;
  int sale_no_ = 0;
  std::vector<std::string> lines_;
  std::vector<double> pauses_;
  testsupport::ScopedEnv f_{"ZELVOR_FONT_DIRS", fonts_.path()};
  testsupport::ScopedEnv a_{"ZELVOR_APP_DATA_DIR", data_.path()};
};

TEST_F(Instruction, OneQuestionWithThePromptAndTheMarkedOverview) {
  ASSERT_EQ(blocks_.size(), 2u) << blocks_[0].bbox.y1;
  script({hit(sale_no_, "限时5折", "限时3折")});
  const auto img = app::image::read_image(image_);
  const auto hits = locate_by_instruction(img, blocks_, " 把5折改成3折 ", std::nullopt,
                                          [&](const std::string& l) { lines_.push_back(l); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, sale_no_ - 1);
  EXPECT_EQ(hits[0].new_text, "限时3折");
  EXPECT_EQ(lines_, std::vector<std::string>{"正在理解「把5折改成3折」…"});

  const json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "locator");
  EXPECT_EQ(sent[0]["max_tokens"], 1536);
  EXPECT_EQ(sent[0]["messages"][0], (json{{"role", "system"}, {"content", kPrompt}}));
  const json& parts = sent[0]["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (json{{"type", "text"}, {"text", "修改要求：把5折改成3折"}}));
  // The overview: 1.6 times the image (832 x 480), under 900 so not reduced.
  const std::string url = parts[1]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  const auto png = app::base64_decode_strict(url.substr(22));
  ASSERT_TRUE(png);
  const auto overview = app::image::decode(*png);
  EXPECT_EQ(overview.width, 832);
  EXPECT_EQ(overview.height, 480);
  const Rect b = blocks_[size_t(sale_no_ - 1)].bbox;
  EXPECT_EQ(px(overview, int(b.x0 * 1.6) + 20, int(b.y0 * 1.6)), (std::array<int, 3>{255, 32, 32}));

  // No blocks or a blank sentence: no question at all.
  script({});
  EXPECT_TRUE(locate_by_instruction(img, {}, "把5折改成3折", std::nullopt).empty());
  EXPECT_TRUE(locate_by_instruction(img, blocks_, "  ", std::nullopt).empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(Instruction, EmptyAnswersAreAskedAgainTwiceWithGrowingPauses) {
  script({"[]", "```json\n[]\n```", hit(sale_no_, "限时5折", "限时3折")});
  const auto img = app::image::read_image(image_);
  const auto hits = locate_by_instruction(
      img, blocks_, "把5折改成3折", std::nullopt,
      [&](const std::string& l) { lines_.push_back(l); }, [&](double s) { pauses_.push_back(s); });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<double>{1.2, 2.4}));
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"正在理解「把5折改成3折」…", "第一遍没认出来，再试一遍…",
                                      "还是没认出来，最后再试一遍…"}));
  // Three empty answers: nothing found after three calls; a failing call is not retried.
  script({"[]", "[]", "[]"});
  EXPECT_TRUE(locate_by_instruction(img, blocks_, "x", std::nullopt, {}, [](double) {}).empty());
  EXPECT_EQ(requests().size(), 3u);
  script({json{{"status", 500}, {"message", "boom"}}});
  EXPECT_ANY_THROW(locate_by_instruction(img, blocks_, "x", std::nullopt, {}, [](double) {}));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Instruction, TheHitBlockIsEditedAndNothingElse) {
  script({hit(sale_no_, "限时5折", "限时3折")});
  // A second layout without text: its group is done long before the first one.
  const std::string blank = work_.path() + "/blank.png";
  write_card(blank, card(200, 200, {255, 255, 255}));
  const json r = instruction_edit({image_, blank}, "把5折改成3折", std::nullopt, true, {}, out_,
                                  nullptr, [](double) {});
  ASSERT_EQ(r["images"].size(), 2u);
  EXPECT_EQ(r["images"][1]["note"], "没有检测到文字");
  ASSERT_EQ(r["errors"], json::array()) << r.dump(1);
  EXPECT_EQ(r["instruction"], "把5折改成3折");
  EXPECT_EQ(r["output_dir"], out_);
  EXPECT_EQ(r["total_changes"], 1);
  ASSERT_EQ(r["outputs"].size(), 1u);
  EXPECT_EQ(r["outputs"][0], (json{{"file", image_}, {"output", out_ + "/card_改后.png"}}));
  const json& rep = r["images"][0];
  EXPECT_EQ(rep["file"], image_);
  EXPECT_EQ(rep["file_name"], "card.png");
  EXPECT_EQ(rep["group"], "g1");
  EXPECT_EQ(rep["files"], json::array({image_}));
  EXPECT_EQ(rep["outputs"], json::array({"card.png"}));
  EXPECT_EQ(rep["note"], "");
  ASSERT_EQ(rep["changes"].size(), 1u);
  const json& change = rep["changes"][0];
  EXPECT_EQ(change["original"], "限时5折");
  EXPECT_EQ(change["new"], "限时3折");
  EXPECT_FALSE(change["font"].get<std::string>().empty());
  EXPECT_NEAR(change["size"].get<double>(), 48, 6);

  const ColorPlane edited =
      app::text_toolkit::to_color_plane(app::image::read_image(out_ + "/card_改后.png"));
  // The new wording prints where the old one was, close to 「限时3折」 set in the same font.
  ColorPlane truth = card(520, 300, {250, 244, 236});
  draw_text(truth, "限时3折", kCjkBoldFont, 48, {40, 30, 30}, 30, 40);
  const double before = tolerant_diff(plane_, truth, sale_),
               after = tolerant_diff(edited, truth, sale_);
  EXPECT_LT(after, before / 3) << before << " " << after;
  EXPECT_EQ(changed_outside(plane_, edited, padded(sale_, 6)), 0);
}

TEST_F(Instruction, WaysToStopShortAreReportedAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<json> replies;
    std::string error;      // the one error line, or empty
    std::string note;       // the image report's note
    std::string task_note;  // the change's note, when one is reported
  } cases[] = {
      {"a block number that does not exist",
       {hit(9, "限时5折", "限时3折"), "[]", "[]"},
       "",
       "没找到要改的文字（换个说法再试）",
       ""},
      {"the model failing",
       {json{{"status", 500}, {"message", "boom"}}},
       "card.png：定位失败 模型 locator 请求失败：boom",
       "定位失败：模型 locator 请求失败：boom",
       ""},
      {"a hit without its new text, fenced",
       {"```json\n" + hit(sale_no_, "限时5折", "") + "\n```"},
       "",
       "定位到了，但字体识别没过，没执行",
       "原文或新文为空，未执行"},
  };
  for (const Case& c : cases) {
    script(c.replies);
    const json r = run();
    EXPECT_EQ(r["errors"], c.error.empty() ? json::array() : json::array({c.error})) << c.name;
    ASSERT_EQ(r["images"].size(), 1u) << c.name;
    EXPECT_EQ(r["images"][0]["note"], c.note) << c.name;
    EXPECT_EQ(r["outputs"], json::array()) << c.name;
    EXPECT_FALSE(r["images"][0].contains("outputs")) << c.name;
    if (c.task_note.empty()) {
      EXPECT_EQ(r["images"][0]["changes"], json::array()) << c.name;
    } else {
      ASSERT_EQ(r["images"][0]["changes"].size(), 1u) << c.name;
      EXPECT_EQ(r["images"][0]["changes"][0]["note"], c.task_note) << c.name;
      EXPECT_EQ(r["images"][0]["changes"][0]["size"], 0) << c.name;
    }
    EXPECT_FALSE(fs::exists(out_ + "/card_改后.png")) << c.name;
  }
  // An image without any text is not shown to the model.
  write_card(image_, card(200, 200, {255, 255, 255}));
  script({});
  const json r = run();
  EXPECT_EQ(r["images"][0]["note"], "没有检测到文字");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace batch_edit_test
