#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/layer_semantics/layer_fixtures.h"
#include "app/layer_semantics/layer_semantics.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace lf = layer_fixtures;
using app::image::Image;
using app::layer_semantics::LayerRecord;
using namespace app::layer_semantics;

LayerRecord record_for(const std::string& path, const std::string& role = {}) {
  LayerRecord r;
  r.file_path = path;
  r.name = fs::path(path).stem().string();
  r.semantic_role = role;
  return r;
}

TEST(LayerEvidence, MeasuresOfTheTypicalLayers) {
  const LayerEvidence bg = measure_layer_evidence(lf::background());
  EXPECT_DOUBLE_EQ(bg.coverage, 1.0);
  EXPECT_DOUBLE_EQ(bg.bbox_area, 1.0);
  EXPECT_LT(bg.edge_density, 0.08);
  EXPECT_NEAR(bg.center_score, 1.0, 0.02);

  const LayerEvidence product = measure_layer_evidence(lf::product());
  EXPECT_GT(product.saturation, 0.7);
  EXPECT_NEAR(product.center_score, 1.0, 0.02);
  EXPECT_LT(product.border_ratio, 0.01);
  EXPECT_NEAR(product.fragmentation, 1.0 / 18, 1e-9);

  const LayerEvidence text = measure_layer_evidence(lf::text());
  EXPECT_GE(text.edge_density, 0.08);
  EXPECT_GT(text.top_bottom_ratio, 0.99);
  EXPECT_GE(text.fragmentation, 0.9);
  EXPECT_NEAR(text.saturation, 0.0, 1e-9);

  // An empty layer: nothing active, no division by zero.
  const LayerEvidence empty = measure_layer_evidence(Image(40, 40, 4, 0));
  EXPECT_EQ(empty.coverage, 0);
  EXPECT_EQ(empty.bbox_area, 0);
  EXPECT_EQ(empty.fragmentation, 0);
}

TEST(LayerEvidence, ScoresAreTheWeightedSums) {
  LayerEvidence e;
  e.coverage = 0.5, e.bbox_area = 0.4, e.border_ratio = 0.2, e.center_score = 0.7;
  e.edge_density = 0.1, e.fragmentation = 0.3, e.top_bottom_ratio = 0.6, e.saturation = 0.9;
  EXPECT_NEAR(e.background_score(), 0.48 * 0.5 + 0.25 * 0.4 + 0.12 * 0.2 + 0.15 * 0.9, 1e-12);
  const double text = 0.45 * 0.1 + 0.25 * 0.3 + 0.3 * 0.6;
  EXPECT_NEAR(e.text_score(), text, 1e-12);
  EXPECT_NEAR(e.subject_score(), 0.45 * 0.9 + 0.2 * 0.7 + 0.15 * 0.6 + 0.1 * 0.5 - 0.25 * text,
              1e-12);
}

TEST(LayerRoles, EachSyntheticLayerGetsItsRole) {
  // Shuffled so that a rule keyed on position instead of evidence shows.
  const std::vector<Image> layers = {lf::text(), lf::element(), lf::background(), lf::product()};
  const LayerRoles roles = classify_layer_roles(layers);
  EXPECT_EQ(roles.background, std::vector<int>{2});
  EXPECT_EQ(roles.subject, std::vector<int>{3});
  EXPECT_EQ(roles.text, std::vector<int>{0});
  EXPECT_EQ(roles.other, std::vector<int>{1});

  const LayerRoles none = classify_layer_roles({});
  EXPECT_TRUE(none.background.empty() && none.subject.empty() && none.text.empty() &&
              none.other.empty());
}

TEST(LayerRoles, AtMostThreeTextLayersTheStrongestRestOther) {
  // Four text candidates; the single line in the middle has the weakest text score (no
  // top/bottom weight) and must be the one left to "other", although it comes first.
  Image weak(lf::kSide, lf::kSide, 4, 0);
  for (int x0 = 16; x0 + 4 < 184; x0 += 9) {
    app::image::fill_rect(weak, x0, 95, x0 + 4, 105, {255, 255, 255, 255});
  }
  const std::vector<Image> layers = {lf::background(), weak, lf::text(), lf::text(), lf::text()};
  const LayerRoles roles = classify_layer_roles(layers);
  EXPECT_EQ(roles.background, std::vector<int>{0});
  EXPECT_TRUE(roles.subject.empty());
  EXPECT_EQ(roles.text, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(roles.other, std::vector<int>{1});
}

class LayerFiles : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path dir() const { return tmp.path(); }
};

TEST_F(LayerFiles, SemanticLayersInRoleOrderWithGapForMissingSubject) {
  // No saturated product: the subject role stays empty and leaves order 2 free.
  const std::vector<LayerRecord> records = {
      record_for(lf::save(dir() / "01-a.png", lf::background())),
      record_for(lf::save(dir() / "02-b.png", lf::text())),
      record_for(lf::save(dir() / "03-c.png", lf::element())),
  };
  const auto out = semanticize_local_layers(records, dir());
  ASSERT_EQ(out.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, long long, int>> expected = {
      {"background", "背景", 1, 1}, {"text", "文字", 3, 2}, {"other", "其他", 4, 3}};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& [role, name, order, source] = expected[i];
    SCOPED_TRACE(role);
    EXPECT_EQ(out[i].semantic_role, role);
    EXPECT_EQ(out[i].name, name);
    EXPECT_EQ(out[i].order, order);
    EXPECT_EQ(out[i].kind, "semantic");
    EXPECT_EQ(out[i].group, "Zelvor电商语义图层");
    EXPECT_EQ(out[i].source_layer_indexes, nlohmann::json::array({source}));
    EXPECT_EQ(fs::path(out[i].file_path).filename().string(),
              "semantic-0" + std::to_string(order) + "-" + role + ".png");
    EXPECT_TRUE(fs::exists(out[i].file_path));
  }
}

TEST_F(LayerFiles, LayersOfOneRoleAreCompositedInOrder) {
  // Two "other" layers overlapping at (160, 70): the later one must end on top.
  const std::vector<LayerRecord> records = {
      record_for(lf::save(dir() / "01.png", lf::background())),
      record_for(lf::save(dir() / "02.png", lf::product())),
      record_for(lf::save(dir() / "03.png", lf::element(90, 90, 110))),
      record_for(lf::save(dir() / "04.png", lf::element(60, 60, 60))),
  };
  const auto out = semanticize_local_layers(records, dir());
  const auto other = std::find_if(out.begin(), out.end(),
                                  [](const LayerRecord& r) { return r.semantic_role == "other"; });
  ASSERT_NE(other, out.end());
  EXPECT_EQ(other->source_layer_indexes, nlohmann::json::array({3, 4}));
  const Image merged = app::image::read_image(other->file_path);
  ASSERT_EQ(merged.channels, 4);
  EXPECT_EQ(merged.at(160, 70, 0), 60);
  EXPECT_EQ(merged.at(160, 70, 3), 255);
  EXPECT_EQ(merged.at(10, 10, 3), 0);
}

TEST_F(LayerFiles, UnreadableFileKeepsRecordsAndSizeMismatchFails) {
  const std::string bg = lf::save(dir() / "01.png", lf::background());
  app::atomic_write_text(dir() / "02.png", "not a png");
  const std::vector<LayerRecord> broken = {record_for(bg), record_for((dir() / "02.png").string())};
  const auto kept = semanticize_local_layers(broken, dir());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].file_path, broken[1].file_path);
  EXPECT_FALSE(fs::exists(dir() / "semantic-01-background.png"));

  // A layer of another size must not be pasted silently into the first layer's canvas.
  const std::vector<LayerRecord> mixed = {
      record_for(bg), record_for(lf::save(dir() / "03.png", Image(50, 50, 4, 255)))};
  EXPECT_THROW(semanticize_local_layers(mixed, dir()), app::AppError);
}

TEST_F(LayerFiles, BleedWithinToleranceIsRemovedBeyondItKept) {
  Image bg(8, 8, 4, 255);
  app::image::fill_rect(bg, 0, 0, 8, 8, {100, 150, 200, 255});
  Image fg(8, 8, 4, 0);
  app::image::fill_rect(fg, 0, 0, 8, 1, {132, 118, 232, 255});  // each channel exactly 32 off
  app::image::fill_rect(fg, 0, 1, 8, 2, {133, 150, 200, 255});  // red 33 off
  app::image::fill_rect(fg, 0, 2, 8, 3, {100, 150, 200, 40});   // same colour, faint
  const std::string bg_path = lf::save(dir() / "01-bg.png", bg);
  const std::string fg_path = lf::save(dir() / "02-fg.png", fg);
  const std::string fg_bytes = app::read_file_bytes(fg_path);

  const std::vector<LayerRecord> records = {record_for(bg_path, " Background "),
                                            record_for(fg_path)};
  const auto out = clean_background_bleed(records, dir());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].file_path, bg_path);
  EXPECT_TRUE(out[0].matte_cleanup.is_null());
  EXPECT_EQ(out[1].file_path, (dir() / "clean-02-fg.png").string());
  EXPECT_EQ(out[1].matte_cleanup, (nlohmann::json{{"method", "background-pixel-match-v1"},
                                                  {"tolerance", 32},
                                                  {"removed_pixels", 16}}));
  const Image cleaned = app::image::read_image(out[1].file_path);
  EXPECT_EQ(cleaned.at(3, 0, 3), 0);
  EXPECT_EQ(cleaned.at(3, 1, 3), 255);
  EXPECT_EQ(cleaned.at(3, 2, 3), 0);
  EXPECT_EQ(app::read_file_bytes(fg_path), fg_bytes);  // the download stays as it was
}

TEST_F(LayerFiles, BleedCleaningNeedsOneFullyOpaqueBackground) {
  Image bg(8, 8, 4, 255);
  Image fg(8, 8, 4, 255);  // repeats the background everywhere
  Image leaky = bg;
  leaky.at(7, 7, 3) = 249;
  const std::string bg_path = lf::save(dir() / "bg.png", bg);
  const std::string leaky_path = lf::save(dir() / "leaky.png", leaky);
  const std::string fg_path = lf::save(dir() / "fg.png", fg);
  const std::string small_path = lf::save(dir() / "small.png", Image(4, 4, 4, 255));
  Image unlike(8, 8, 4, 0);
  app::image::fill_rect(unlike, 0, 0, 8, 8, {200, 200, 200, 255});
  const std::string unlike_path = lf::save(dir() / "unlike.png", unlike);

  struct Case {
    const char* what;
    std::vector<LayerRecord> records;
  };
  const std::vector<Case> unchanged = {
      {"no background", {record_for(bg_path), record_for(fg_path)}},
      {"two backgrounds", {record_for(bg_path, "background"), record_for(fg_path, "background")}},
      {"background not opaque", {record_for(leaky_path, "background"), record_for(fg_path)}},
      {"other size", {record_for(bg_path, "background"), record_for(small_path)}},
      {"nothing matches", {record_for(bg_path, "background"), record_for(unlike_path)}},
      {"background unreadable",
       {record_for((dir() / "missing.png").string(), "background"), record_for(fg_path)}},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.what);
    const auto out = clean_background_bleed(c.records, dir());
    ASSERT_EQ(out.size(), c.records.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].file_path, c.records[i].file_path);
      EXPECT_TRUE(out[i].matte_cleanup.is_null());
    }
  }
  EXPECT_FALSE(fs::exists(dir() / "clean-fg.png"));
  EXPECT_FALSE(fs::exists(dir() / "clean-unlike.png"));
}

}  // namespace
