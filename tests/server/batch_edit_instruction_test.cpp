// The instruction route through the real server: one sentence over a batch of two
// layouts edits every file (or only the representatives), touches nothing outside the
// hit blocks, and the route's input rules answer with their texts.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/providers/fake_provider.h"
#include "app/providers/https.h"
#include "app/text_toolkit/detection.h"
#include "batch_edit_routes.h"
#include "lines.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using nlohmann::json;

// One card of a layout: the plane, the ink box of its 「5折」 line, and the same card
// printed with 「3折」 as the edit should make it.
struct Card {
  ColorPlane plane;
  Rect sale;
  ColorPlane truth;
};

Card layout_p(const Scheme& s, bool edited = false) {
  Card c{card(520, 300, s.ground), {}, {}};
  c.sale = draw_text(c.plane, edited ? "限时3折" : "限时5折", kCjkBoldFont, 48, s.ink, 30, 40);
  draw_text(c.plane, "新品上市", kCjkBoldFont, 40, s.accent, 30, 170);
  return c;
}

Card layout_q(const Scheme& s, bool edited = false) {
  Card c{card(400, 420, s.ground), {}, {}};
  draw_text(c.plane, "包邮到家", kCjkBoldFont, 36, s.accent, 40, 40);
  c.sale = draw_text(c.plane, edited ? "全场3折起" : "全场5折起", kCjkBoldFont, 44, s.ink, 40, 250);
  return c;
}

const Scheme kMint{{236, 250, 242}, {20, 70, 40}, {200, 90, 30}};

class InstructionRoute : public BatchEditRouteTest {
 protected:
  void SetUp() override {
    start_provider();
    // The first entry is the default choice; the locator answers only when named.
    app::atomic_write_text(models_, json::array({model("reader"), model("locator")}).dump());
    const Scheme schemes[] = {kWarm, kCool, kMint};
    for (int k = 0; k < 3; ++k) {
      for (const char layout : {'p', 'q'}) {
        const std::string path = work_.path() + "/" + layout + std::to_string(k + 1) + ".png";
        Card c = layout == 'p' ? layout_p(schemes[k]) : layout_q(schemes[k]);
        c.truth = (layout == 'p' ? layout_p(schemes[k], true) : layout_q(schemes[k], true)).plane;
        write_card(path, c.plane);
        files_.push_back(path);
        cards_.push_back(std::move(c));
      }
    }
    start_server();
  }
  // The locator's answers for the two representatives, in group order.
  void script_hits() {
    json replies = json::array();
    for (size_t rep : {size_t(0), size_t(1)}) {
      const auto blocks = app::text_toolkit::detect_text_blocks(grey_of(cards_[rep].plane));
      int no = 0;
      for (size_t k = 0; k < blocks.size(); ++k) {
        const Rect& b = blocks[k].bbox;
        const Rect& s = cards_[rep].sale;
        if (b.x0 <= s.x0 && b.y0 <= s.y0 && b.x1 >= s.x1 && b.y1 >= s.y1) no = int(k) + 1;
      }
      ASSERT_GT(no, 0);
      const std::string old = rep == 0 ? "限时5折" : "全场5折起";
      const std::string next = rep == 0 ? "限时3折" : "全场3折起";
      // Questions about the two layouts may come in any order: each answer is kept for
      // the overview of its layout (the image enlarged 1.6 times).
      replies.push_back(
          {{"width", int(cards_[rep].plane.width * 1.6)},
           {"content", "```json\n" +
                           json::array({{{"i", no}, {"original", old}, {"new", next}}}).dump() +
                           "\n```"}});
    }
    script("replies", replies);
  }
  std::pair<int, json> post(const json& body) {
    const auto r = server_->request("POST", "/api/batch-edit/instruction", body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  json body(const std::string& out) const {
    return {{"files", files_},
            {"instruction", " 把5折改成3折 "},
            {"model", " locator "},
            {"output_dir", out},
            {"font_pick", "not a pick"}};
  }
  // Every file of `written` edited inside its 「5折」 line and nowhere else.
  void expect_edited(const std::string& out, const std::vector<size_t>& written) {
    for (size_t k = 0; k < files_.size(); ++k) {
      const fs::path edited = fs::path(out) / (fs::path(files_[k]).stem().string() + "_改后.png");
      const bool wanted = std::find(written.begin(), written.end(), k) != written.end();
      ASSERT_EQ(fs::exists(edited), wanted) << edited;
      if (!wanted) continue;
      const ColorPlane after = app::text_toolkit::to_color_plane(app::image::read_image(edited));
      EXPECT_EQ(changed_outside(cards_[k].plane, after, padded(cards_[k].sale, 6)), 0) << edited;
      const Card& c = cards_[k];
      EXPECT_LT(tolerant_diff(after, c.truth, c.sale), tolerant_diff(c.plane, c.truth, c.sale) / 3)
          << edited;
    }
  }

  std::vector<std::string> files_;
  std::vector<Card> cards_;
};

TEST_F(InstructionRoute, OneSentenceEditsEveryFileOfBothLayouts) {
  script_hits();
  const std::string out = work_.path() + "/out/nested";
  json b = body(" " + out + " ");
  b["grouped"] = nullptr;  // null is the default: per layout group
  const auto [status, r] = post(b);
  ASSERT_EQ(status, 200) << r.dump(1);
  EXPECT_EQ(r["errors"], json::array()) << r.dump(1);
  EXPECT_EQ(r["instruction"], "把5折改成3折");
  EXPECT_EQ(r["output_dir"], out);
  EXPECT_EQ(r["total_changes"], 2);
  EXPECT_EQ(r["outputs"].size(), 6u);
  ASSERT_EQ(r["images"].size(), 2u);
  EXPECT_EQ(r["images"][0]["file"], files_[0]);
  EXPECT_EQ(r["images"][0]["files"], json::array({files_[0], files_[2], files_[4]}));
  EXPECT_EQ(r["images"][0]["outputs"], json::array({"p1.png", "p2.png", "p3.png"}));
  EXPECT_EQ(r["images"][1]["changes"][0]["new"], "全场3折起");
  for (const auto& image : r["images"]) {
    EXPECT_EQ(image["changes"][0]["outcome"], "changed") << image.dump(1);
    EXPECT_FALSE(image["changes"][0]["method"].get<std::string>().empty());
  }
  EXPECT_TRUE(fs::exists(r["review_sheet"].get<std::string>()));
  EXPECT_NE(std::find(r["progress"].begin(), r["progress"].end(), "正在理解「把5折改成3折」…"),
            r["progress"].end());
  expect_edited(out, {0, 1, 2, 3, 4, 5});
}

TEST_F(InstructionRoute, UngroupedEditsTheRepresentativesOnly) {
  script_hits();
  const std::string out = work_.path() + "/single";
  json b = body(out);
  b["grouped"] = false;
  const auto [status, r] = post(b);
  ASSERT_EQ(status, 200) << r.dump(1);
  EXPECT_EQ(r["outputs"].size(), 2u) << r.dump(1);
  expect_edited(out, {0, 1});
}

TEST_F(InstructionRoute, InputRules) {
  app::atomic_write_text(work_.path() + "/a-file", "x");
  const json good = body(work_.path() + "/unused");
  auto with = [&](const char* key, const json& v) {
    json b = good;
    b[key] = v;
    return b;
  };
  struct Case {
    const char* name;
    json body;
    std::string error;  // an exact text, or a prefix ending in "："
  } cases[] = {
      {"no files", with("files", json::array()), "没有图片"},
      {"only blank files", with("files", {" ", "", 3}), "没有图片"},
      {"files not a list", with("files", "a.png"), "没有图片"},
      {"blank instruction", with("instruction", "  "), "请先说要改什么"},
      {"instruction missing",
       [&] {
         json b = good;
         b.erase("instruction");
         return b;
       }(),
       "请先说要改什么"},
      {"output folder names a file", with("output_dir", work_.path() + "/a-file"),
       "输出目录不可用："},
      {"output folder under a file", with("output_dir", work_.path() + "/a-file/sub"),
       "输出目录不可用："},
  };
  for (const Case& c : cases) {
    const auto [status, r] = post(c.body);
    EXPECT_EQ(status, 400) << c.name;
    const std::string error = r.value("error", "");
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size())
          << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(work_.path() + "/unused"));
  // Without a model the default entry is asked: it refuses, the report says why and
  // nothing is written.
  json b = good;
  b.erase("model");
  b["files"] = json::array({files_[0]});
  b["output_dir"] = nullptr;
  const auto [status, r] = post(b);
  ASSERT_EQ(status, 200) << r.dump(1);
  EXPECT_EQ(r["outputs"], json::array());
  EXPECT_EQ(r["images"][0]["note"], "定位失败：模型 reader 请求失败：reader overloaded");
  EXPECT_EQ(r["output_dir"], (fs::path(server_->data_dir()) / "batch-edit-output").string());
}

}  // namespace
