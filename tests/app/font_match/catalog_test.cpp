// The face list, the registry and the fingerprint files on disk, over a font folder of
// the test's own.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/font_match/font_match.h"
#include "font_env.h"

namespace app::font_match {
namespace {

namespace fs = std::filesystem;
using testing::FontEnv;

std::vector<FaceEntry> faces_of(const std::vector<FaceEntry>& all, const std::string& path) {
  std::vector<FaceEntry> out;
  for (const FaceEntry& f : all) {
    if (f.path == path) out.push_back(f);
  }
  return out;
}

TEST(ListFonts, EveryFaceOfEveryFileWithItsNamesAndCjkFlag) {
  FontEnv env;
  const std::string noto = env.link(testing::kNotoSans);
  const std::string dejavu = env.link(testing::kDejaVu);
  fs::create_directories(env.fonts() / "sub");
  const std::string zen = env.link(testing::kZenHei, "sub/wqy-zenhei.ttc");
  const std::string renamed = env.link(testing::kNotoSansBold, "Collection-As.ttf");
  const std::string broken = env.fonts() / "Broken.ttf";
  atomic_write_text(broken, "not a font");
  atomic_write_text(env.fonts() / "notes.txt", "ignored");

  std::vector<std::string> lines;
  const std::vector<FaceEntry> all =
      list_fonts(false, [&](const std::string& l) { lines.push_back(l); });

  // A collection is listed face by face.
  std::vector<FaceEntry> n = faces_of(all, noto);
  ASSERT_GE(n.size(), 5u);
  std::sort(n.begin(), n.end(), [](auto& a, auto& b) { return a.index < b.index; });
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(n[i].index, int(i));
    EXPECT_EQ(n[i].family.rfind("Noto Sans", 0), 0u) << n[i].family;
    EXPECT_EQ(n[i].style, "Regular");
    EXPECT_EQ(n[i].weight, 400);
    EXPECT_EQ(n[i].stem, "NotoSansCJK-Regular");
    EXPECT_TRUE(n[i].cjk);
  }
  EXPECT_EQ(n[0].alias, "思源黑体");

  const std::vector<FaceEntry> d = faces_of(all, dejavu);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].family, "DejaVu Sans");
  EXPECT_FALSE(d[0].cjk);  // draws the same box for every probe

  // A ".ttf" name stops after the first face even when the file holds more.
  EXPECT_EQ(faces_of(all, renamed).size(), 1u);

  // Subfolders are read on Linux; an unreadable file still gets its one entry.
  EXPECT_EQ(faces_of(all, zen).size(), 3u);  // Zen Hei, Mono, Sharp
  const std::vector<FaceEntry> b = faces_of(all, broken);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (FaceEntry{broken, 0, "Broken", "Regular", "", "Broken", 400, false}));
  EXPECT_TRUE(lines.empty());  // fewer than 25 files

  // CJK faces first, then by family.
  const auto first_latin = std::find_if(all.begin(), all.end(), [](auto& f) { return !f.cjk; });
  EXPECT_TRUE(std::none_of(first_latin, all.end(), [](auto& f) { return f.cjk; }));
  EXPECT_TRUE(
      std::is_sorted(first_latin, all.end(), [](auto& a, auto& b) { return a.family < b.family; }));
}

TEST(ListFonts, ServesTheCacheUntilForcedAndRebuildsADamagedOne) {
  FontEnv env;
  const std::string dejavu = env.link(testing::kDejaVu);
  const fs::path cache = env.data() / "font-index" / "list-v4.json";
  ASSERT_EQ(list_fonts().size(), 1u);
  ASSERT_TRUE(fs::exists(cache));

  const std::string serif = env.link(testing::kLiberationSerif);
  EXPECT_EQ(list_fonts().size(), 1u);      // fonts installed later are not noticed
  EXPECT_EQ(list_fonts(true).size(), 2u);  // until a refresh

  // A listed file that changed or went away is.
  const std::string replaced = env.copy(testing::kDejaVu, "Replaced.ttf");
  ASSERT_EQ(list_fonts(true).size(), 3u);
  env.copy(testing::kLiberationSerif, "Added.ttf");
  env.copy(testing::kFontRoot + "truetype/dejavu/DejaVuSans-Bold.ttf", "Replaced.ttf");
  const std::vector<FaceEntry> now = list_fonts();
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(faces_of(now, replaced).at(0).style, "Bold");
  fs::remove(serif);
  EXPECT_EQ(list_fonts().size(), 3u);

  // Damaged, empty, partial or older caches (without the files' stamps) are rebuilt.
  for (const char* damage : {"{\"half", "[]", "[{\"path\": \"\"}]", "[{\"family\": \"x\"}]",
                             "[{\"path\": \"/x.ttf\", \"family\": \"x\"}]",
                             "[{\"path\": \"/x.ttf\", \"index\": \"zero\"}]"}) {
    atomic_write_text(cache, damage);
    EXPECT_EQ(list_fonts().size(), 3u) << damage;
    EXPECT_EQ(parse_json(read_file_bytes(cache)).size(), 3u) << damage;
  }
}

TEST(EnsureRegistry, HoldsOnlyCjkFilesAndSurvivesADamagedFile) {
  FontEnv env;
  env.link(testing::kDejaVu);
  const std::string zen = env.link(testing::kZenHei);
  const std::string noto = env.link(testing::kNotoSans);
  std::vector<std::string> lines;
  const std::vector<RegistryEntry> reg =
      ensure_registry([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].path, noto);
  EXPECT_EQ(reg[0].name, "NotoSansCJK-Regular");
  EXPECT_EQ(reg[0].size, int64_t(fs::file_size(testing::kNotoSans)));
  EXPECT_EQ(reg[1].path, zen);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"扫描到 3 个字体文件，正在筛出中文字体…", "筛选字体 0/3…"}));

  const fs::path file = env.data() / "font-index" / "v2" / "fonts.json";
  atomic_write_text(file, "[{\"path\": 3}");
  EXPECT_EQ(ensure_registry(), reg);
  EXPECT_EQ(parse_json(read_file_bytes(file)).size(), 2u);

  const nlohmann::json status = font_status();
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["font_count"], 2);
  EXPECT_EQ(status["indexed_chars"], 0);
  EXPECT_EQ(status["index_dir"], (env.data() / "font-index" / "v2").string());
}

TEST(EnsureRegistry, AnEmptyRegistryIsWrittenButScannedAgain) {
  FontEnv env;
  env.link(testing::kDejaVu);
  EXPECT_TRUE(ensure_registry().empty());
  EXPECT_EQ(font_status()["ready"], false);
  const std::string zen = env.link(testing::kZenHei);
  ASSERT_EQ(ensure_registry().size(), 1u);
  EXPECT_EQ(font_status()["ready"], true);
}

// A font file replaced in place must not keep the fingerprints of the old one.
TEST(FontIndex, AChangedFontFileInvalidatesItsRow) {
  FontEnv env;
  env.link(testing::kNotoSerif);
  const std::string swapped = env.copy(testing::kZenHei, "zz-brand.ttc");
  const FontIndex before = ensure_index(U"价 格");
  ASSERT_EQ(before.registry.size(), 2u);
  ASSERT_EQ(before.matrices.size(), 2u);  // the blank is skipped
  EXPECT_EQ(font_status()["indexed_chars"], 2);

  auto row = [](const FontIndex& ix, int r) {
    const float* p = ix.matrices.at(U'价').row(r);
    return std::vector<float>(p, p + GRID * GRID);
  };
  const std::vector<float> zen_print = *fingerprint(*render_glyph_alpha(testing::kZenHei, U'价'));
  const std::vector<float> sans_print =
      *fingerprint(*render_glyph_alpha(testing::kNotoSans, U'价'));
  EXPECT_EQ(row(before, 1), zen_print);

  env.copy(testing::kNotoSans, "zz-brand.ttc");
  fs::last_write_time(swapped, fs::last_write_time(swapped) + std::chrono::hours(1));
  const FontIndex after = ensure_index(U"价");
  ASSERT_EQ(after.registry.size(), 2u);
  EXPECT_EQ(after.registry[1].size, int64_t(fs::file_size(testing::kNotoSans)));
  EXPECT_EQ(row(after, 0), row(before, 0));  // the untouched font keeps its row
  EXPECT_EQ(row(after, 1), sans_print);

  // A removed font leaves the registry and its row the matrix.
  fs::remove(swapped);
  const FontIndex gone = ensure_index(U"价");
  ASSERT_EQ(gone.registry.size(), 1u);
  EXPECT_EQ(gone.matrices.at(U'价').rows, 1);
  EXPECT_EQ(row(gone, 0), row(before, 0));
}

TEST(FontIndex, DamagedFingerprintFilesAreDrawnAgain) {
  FontEnv env;
  env.link(testing::kZenHei);
  const FontIndex first = ensure_index(U"豆");
  const fs::path file = env.data() / "font-index" / "v2" / "fp" / "35910.npy";  // U+8C46
  ASSERT_TRUE(fs::exists(file));
  const std::string good = read_file_bytes(file);
  for (const std::string& damage :
       {good.substr(0, good.size() - 3), std::string("ZFPX"), std::string()}) {
    atomic_write_text(file, damage);
    const FontIndex again = ensure_index(U"豆");
    EXPECT_EQ(again.matrices.at(U'豆').data, first.matrices.at(U'豆').data);
    EXPECT_EQ(read_file_bytes(file), good);
  }
}

TEST(FindFontByName, ExactFamilyFirstAndTheLightestWeight) {
  FontEnv env;
  env.link(testing::kNotoSansBold);
  const std::string regular = env.link(testing::kNotoSans);
  env.link(testing::kDejaVu);
  const std::optional<FaceEntry> sc = find_font_by_name("  noto sans cjk sc ");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->family, "Noto Sans CJK SC");
  EXPECT_EQ(sc->path, regular);  // Regular (400) before Bold (700)

  const std::optional<FaceEntry> partial = find_font_by_name("DejaVu");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->family, "DejaVu Sans");
  EXPECT_FALSE(find_font_by_name("Helvetica"));
  EXPECT_FALSE(find_font_by_name("   "));
}

}  // namespace
}  // namespace app::font_match
