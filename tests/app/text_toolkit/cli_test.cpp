// The text-toolkit tool through its real process: JSON on stdout, PNG files, exit codes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/image/image.h"
#include "app/text_toolkit/detection.h"
#include "fixtures.h"
#include "support/process.h"

namespace app::text_toolkit {
namespace {

using testing::card;
using testing::draw_text;
using testing::fill_rect;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), testsupport::text_toolkit_path());
  testsupport::ChildProcess child(args, std::move(env), false);
  ToolRun r;
  r.status = child.wait_exit(std::chrono::seconds(30)).value_or(-1);
  for (const std::string& line : child.lines()) r.out += line + "\n";
  r.err = child.stderr_text();
  return r;
}

class TextToolkitCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Chinese folder: on Windows every input and --out path crosses the UTF-16 boundary.
    std::filesystem::create_directories(folder_);
    ColorPlane page = card(420, 220, {255, 255, 255});
    title_ = draw_text(page, "FRESH 2024", testing::kLatinBoldFont, 34, {20, 20, 20}, 30, 20);
    fill_rect(page, Rect{40, 110, 380, 190}, {215, 25, 35}, 16);
    price_ = draw_text(page, "99.00", testing::kLatinBoldFont, 36, {255, 255, 255}, 120, 132);
    card_ = folder_ + "/card.png";
    write(card_, to_image(page));
    ground_ = folder_ + "/ground.png";
    ColorPlane ground = card(420, 220, {255, 255, 255});
    fill_rect(ground, Rect{40, 110, 380, 190}, {215, 25, 35}, 16);
    write(ground_, to_image(ground));
  }
  static void write(const std::string& path, const image::Image& img) {
    atomic_write_text(path, image::encode_png(img));
  }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  testsupport::TempDir dir_;
  const std::string folder_ = dir_.path() + "/商品图";
  std::string card_, ground_;
  Rect title_, price_;
};

TEST_F(TextToolkitCli, DetectTextBlocksPrintsBlocksAsJson) {
  const ToolRun r = run_tool({"detect_text_blocks", card_});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = parse_json(r.out);
  // The second pass over the card may add a strip of the page just outside the card;
  // the title and the price must both be there.
  auto find = [&](const Rect& ink) -> const nlohmann::json* {
    for (const nlohmann::json& b : j["blocks"]) {
      if (std::abs(b["bbox"][0].get<int>() - (ink.x0 - 2)) <= 1 &&
          std::abs(b["bbox"][1].get<int>() - (ink.y0 - 2)) <= 1 &&
          std::abs(b["bbox"][2].get<int>() - (ink.x1 + 2)) <= 1 &&
          std::abs(b["bbox"][3].get<int>() - (ink.y1 + 2)) <= 1) {
        return &b;
      }
    }
    return nullptr;
  };
  const nlohmann::json* title = find(title_);
  const nlohmann::json* price = find(price_);
  ASSERT_TRUE(title && price) << r.out;
  EXPECT_EQ((*title)["glyph_count"], 9);
  EXPECT_EQ((*title)["glyphs"].size(), 9u);
  EXPECT_EQ((*price)["glyph_count"], 5);
  const nlohmann::json& first = (*price)["glyphs"][0];
  EXPECT_NEAR(first[0].get<int>(), price_.x0, 1);
  EXPECT_EQ(first[1], (*price)["bbox"][1]);
  EXPECT_EQ(first[3], (*price)["bbox"][3]);
}

TEST_F(TextToolkitCli, CoverageMapsAreWrittenAsEightBitPng) {
  const std::string out = file("alpha.png");
  const ToolRun r = run_tool(
      {"ink_alpha", card_, "--rect", "110,125,260,180", "--polarity", "light", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = parse_json(r.out);
  EXPECT_EQ(j["ox"], 110);
  EXPECT_EQ(j["width"], 150);
  const image::Image map = image::read_image(out);
  EXPECT_EQ(map.channels, 1);
  EXPECT_EQ(map.width, 150);
  EXPECT_EQ(map.height, 55);
  EXPECT_EQ(*std::max_element(map.pixels.begin(), map.pixels.end()), 255);

  const ToolRun color = run_tool({"ink_color", card_, "--rect", "110,125,260,180"});
  ASSERT_EQ(color.status, 0) << color.err;
  EXPECT_EQ(parse_json(color.out)["rgb"], nlohmann::json::array({255, 255, 255}));
}

TEST_F(TextToolkitCli, EveryOperationRuns) {
  const std::string font = testing::kCjkFont;
  const std::string map = file("map.png");
  ASSERT_EQ(
      run_tool({"render_text_alpha", font, "--text", "价格", "--size", "30", "--out", map}).status,
      0);
  struct Case {
    std::vector<std::string> args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {{"luminance", card_, "--out", file("grey.png")}, "mean"},
      {{"dilate", map, "--size", "5", "--out", file("dilated.png")}, "selected"},
      {{"connected_components", map, "--min-pixels", "4"}, "components"},
      {{"components_with_map", map, "--out", file("labels.png")}, "components"},
      {{"detect_ink_polarity", card_, "--rect", "50,120,370,180"}, "polarity"},
      {{"ink_bbox", card_, "--rect", "20,10,400,70"}, "bbox"},
      {{"glyph_alpha", card_, "--rect", "20,10,400,70", "--out", file("glyph.png")}, "map"},
      {{"split_glyph_columns", card_, "--rect", "20,10,400,70", "--gap", "2"}, "columns"},
      {{"stroke_scale", card_}, "stroke_scale"},
      {{"render_mixed_alpha", font, "--text", "容量500ml", "--latin-font", testing::kLatinFont,
        "--size", "24"},
       "map"},
      {{"composite_text", card_, "--text", "新", "--font", font, "--size", "20", "--ink", "0,0,255",
        "--at", "300,20", "--out", file("composited.png")},
       "map"},
      {{"resize_alpha", map, "--scale", "0.5", "--out", file("half.png")}, "map"},
      {{"thicken_alpha", map, "--swr", "0.5", "--out", file("bold.png")}, "swr_after"},
      {{"stroke_width_ratio", map}, "swr"},
      {{"glyph_premult", card_, "--ground", ground_, "--rect", "110,125,260,180", "--out",
        file("mask.png")},
       "core_pixels"},
      {{"paste_premult", ground_, "--from", card_, "--ground", ground_, "--rect", "110,125,260,180",
        "--at", "110,20", "--out", file("pasted.png")},
       "core_pixels"},
      {{"char_class", "价9a"}, "classes"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    const nlohmann::json j = parse_json(r.out);
    EXPECT_TRUE(j.contains(c.key)) << c.args[0] << ": " << r.out;
  }
  for (const char* name : {"grey.png", "dilated.png", "labels.png", "glyph.png", "composited.png",
                           "half.png", "bold.png", "mask.png", "pasted.png"}) {
    EXPECT_TRUE(std::filesystem::exists(file(name))) << name;
  }
  EXPECT_EQ(image::read_image(file("half.png")).height, (image::read_image(map).height + 1) / 2);
  const ToolRun classes = run_tool({"char_class", "价9a ¥"});
  ASSERT_EQ(classes.status, 0) << classes.err;
  const nlohmann::json listed = parse_json(classes.out);
  std::vector<std::string> got;
  for (const nlohmann::json& c : listed["classes"]) got.push_back(c["class"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"cjk", "digit", "latin", "space", "punct"}));
}

TEST_F(TextToolkitCli, ParametersOfTheUsageLineAreTakenOthersRefusedBeforeAnyOutput) {
  // Detection's own parameters, by either spelling.
  const ToolRun capped = run_tool(
      {"detect_text_blocks", card_, "--max-blocks", "1", "--min_height", "10", "--row-gap", "6"});
  ASSERT_EQ(capped.status, 0) << capped.err;
  EXPECT_EQ(parse_json(capped.out)["blocks"].size(), 1u);
  // A blank text renders nothing: a null map, no file, and still success.
  const std::string blank = file("blank.png");
  const ToolRun none =
      run_tool({"render_text_alpha", testing::kLatinFont, "--text", "  ", "--out", blank});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(parse_json(none.out)["map"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(blank));
  // A mistyped parameter is refused before the operation writes its file.
  const std::string out = file("refused.png");
  const ToolRun typo = run_tool({"composite_text", card_, "--text", "A", "--font",
                                 testing::kLatinFont, "--inc", "1,2,3", "--out", out});
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("unknown parameter --inc"), std::string::npos) << typo.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  const ToolRun paste = run_tool({"paste_premult", ground_, "--from", card_, "--ground", ground_,
                                  "--feather", "0", "--grow", "2", "--out", out});
  EXPECT_EQ(paste.status, 0) << paste.err;
}

// Every form a flag can take and every refusal of the parser, checked on the real tool.
TEST_F(TextToolkitCli, FlagFormsAndRefusals) {
  const std::string latin = testing::kLatinFont;
  // Both flag forms, both spellings of operation and parameter names, give one answer.
  const ToolRun plain = run_tool({"detect_text_blocks", card_, "--max-blocks", "1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"detect-text-blocks", card_, "--max_blocks=1"},
        std::vector<std::string>{"detect_text_blocks", "--max-blocks=1", card_}}) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << args[0] << " " << args[2];
  }
  // --out writes the format its extension names.
  for (const char* name : {"m.png", "m.JPG", "m.jpeg", "m.webp"}) {
    const ToolRun r = run_tool({"render_text_alpha", latin, "--text", "Ab", "--out=" + file(name)});
    ASSERT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(image::read_image(file(name)).width, parse_json(r.out)["map"]["width"]) << name;
  }
  const std::string jpeg = app::read_file_bytes(file("m.JPG"));
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(app::read_file_bytes(file("m.webp")).substr(8, 4), "WEBP");

  struct Refusal {
    std::vector<std::string> args;
    std::string message;  // in stderr
  };
  const Refusal refusals[] = {
      {{"ink_bbox", card_, "--thresold=0.3"}, "unknown parameter --thresold"},
      {{"detect_text_blocks", card_, "--min_height", "x"},
       "--min_height needs a whole number, got \"x\""},
      {{"dilate", card_, "--size", "-3"}, "--size needs a whole number of at least 1"},
      {{"render_text_alpha", latin, "--text", "a", "--size", "-12"},
       "--size needs a number greater than 0, got \"-12\""},
      {{"detect_text_blocks", card_, "--row-gap", "-1"},
       "--row-gap needs a whole number of at "
       "least 0"},
      {{"detect_text_blocks", card_, "--max-blocks", "2", "--max_blocks=3"},
       "--max_blocks is given twice (first as --max-blocks)"},
      {{"composite_text", card_, "--text", "a", "--font", latin, "--ink", "0,0,300", "--out",
        file("x.png")},
       "--ink needs 3 comma-separated integers r,g,b from 0 to 255"},
      {{"render_text_alpha", latin, "--text", "a", "--out", file("x.bmp")},
       "--out needs a file name ending in .png, .jpg, .jpeg or .webp"},
      {{"render_text_alpha", latin, "--text", "a", "--out", file("no/such/x.png")},
       "--out: the folder " + file("no/such") + " does not exist"},
      {{"erase", card_, "--rect", "200,50,100,90", "--out", file("e.png")},
       "--rect 200,50,100,90 is inverted or empty"},
      {{"ink_alpha", card_, "--rect", "900,900,950,950", "--out", file("o.png")},
       "--rect 900,900,950,950 lies outside the 420x220 image"},
      {{"ink_color", card_, "--rect=10,10,10,40"}, "--rect 10,10,10,40 is inverted or empty"},
      {{"fonts", "all", "--cjk", "yes"}, "--cjk needs 1, 0, true or false"},
      {{"match", card_, "--rect", "0,0,50,50"}, "--text is required for match"},
  };
  for (const Refusal& c : refusals) {
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  for (const char* name : {"x.png", "x.bmp", "e.png", "o.png"})
    EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(file("no")));
}

TEST_F(TextToolkitCli, HelpComesFromTheOperationTable) {
  const ToolRun all = run_tool({"--help"});
  ASSERT_EQ(all.status, 0);
  for (const char* line : {"  detect_text_blocks    text lines of a product image", "  erase ",
                           "  fonts ", "  match "})
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  // One operation's parameters with the defaults it really uses (the library's own).
  const ToolRun one = run_tool({"detect-text-blocks", "--help"});
  ASSERT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("--min-height N"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("(default " + std::to_string(DetectOptions{}.min_height) + ")"),
            std::string::npos);
  EXPECT_NE(one.out.find("output: {blocks: "), std::string::npos);
  const ToolRun glyph = run_tool({"glyph_premult", "--help"});
  EXPECT_NE(glyph.out.find("--feather X"), std::string::npos) << glyph.out;
  EXPECT_NE(glyph.out.find("(default 0.9)"), std::string::npos) << glyph.out;
  EXPECT_NE(run_tool({"composite_text", "--help"}).out.find("--font FILE"), std::string::npos);
  const ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "text-toolkit 0.10.9\n");
}

TEST_F(TextToolkitCli, MissingGlyphsAndAbsoluteColumns) {
  // DejaVu Sans has Latin and no Han: the Han characters are named, each once.
  const ToolRun latin = run_tool({"render_text_alpha", testing::kLatinFont, "--text", "价a 价格b"});
  ASSERT_EQ(latin.status, 0) << latin.err;
  EXPECT_EQ(parse_json(latin.out)["missing_glyphs"], nlohmann::json({"价", "格"}));
  const ToolRun cjk = run_tool({"render_text_alpha", testing::kCjkFont, "--text", "价格 ab"});
  EXPECT_EQ(parse_json(cjk.out)["missing_glyphs"], nlohmann::json::array());
  const ToolRun mixed = run_tool({"render_mixed_alpha", testing::kLatinFont, "--text", "价a",
                                  "--latin-font", testing::kLatinFont});
  EXPECT_EQ(parse_json(mixed.out)["missing_glyphs"], nlohmann::json({"价"}));

  // Column runs are image columns: the same glyphs give the same columns from any --rect.
  const auto columns = [&](const std::string& rect) {
    const ToolRun r = run_tool({"split_glyph_columns", card_, "--rect", rect});
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_json(r.out)["columns"];
  };
  const nlohmann::json near = columns("110,125,260,180");
  EXPECT_EQ(near, columns("60,120,300,185"));
  ASSERT_FALSE(near.empty());
  EXPECT_NEAR(near[0][0].get<int>(), price_.x0, 2);
}

TEST_F(TextToolkitCli, EraseRebuildsTheGroundUnderTheText) {
  const std::string out = file("erased.png");
  const ToolRun r = run_tool({"erase", card_, "--rect", "110,125,260,180", "--polarity", "light",
                              "--feather", "1.2", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = parse_json(r.out);
  EXPECT_EQ(j["method"], "band");
  EXPECT_GT(j["hole_pixels"].get<int>(), 300);
  const image::Image erased = image::read_image(out);
  const image::Image ground = image::read_image(ground_);
  const image::Image page = image::read_image(card_);
  int worst = 0;
  for (size_t i = 0; i < erased.pixels.size(); ++i) {
    const size_t px = i / 3;
    const int x = int(px % size_t(erased.width)), y = int(px / size_t(erased.width));
    if (x >= 110 && x < 260 && y >= 122 && y < 183) {
      worst = std::max(worst, std::abs(int(erased.pixels[i]) - int(ground.pixels[i])));
    } else {
      ASSERT_EQ(erased.pixels[i], page.pixels[i])
          << "changed outside the hole at " << x << "," << y;
    }
  }
  EXPECT_LE(worst, 2);

  // A mask image names the hole directly; an empty one changes nothing.
  const std::string mask = file("mask.png");
  write(mask, image::Image(420, 220, 1, 0));
  const ToolRun none = run_tool({"erase", card_, "--mask", mask, "--out", out});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(parse_json(none.out)["method"], "none");
  EXPECT_EQ(image::read_image(out).pixels, page.pixels);
}

TEST_F(TextToolkitCli, FontsAreListedAndMatched) {
  const std::string fonts = file("fonts");
  std::filesystem::create_directories(fonts);
  std::filesystem::create_symlink("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                  fonts + "/wqy-zenhei.ttc");
  std::filesystem::create_symlink(testing::kCjkFont, fonts + "/NotoSansCJK-Regular.ttc");
  std::filesystem::create_symlink(testing::kLatinFont, fonts + "/DejaVuSans.ttf");
  const std::map<std::string, std::string> env = {{"ZELVOR_FONT_DIRS", fonts},
                                                  {"ZELVOR_APP_DATA_DIR", file("data")}};
  const ToolRun all = run_tool({"fonts", "all"}, env);
  ASSERT_EQ(all.status, 0) << all.err;
  const nlohmann::json listed = parse_json(all.out);
  EXPECT_GE(listed["count"].get<int>(), 9);  // 3 + every face of the Noto collection + 1
  EXPECT_EQ(listed["match"], nullptr);
  const ToolRun one = run_tool({"fonts", "wenquanyi zen hei", "--cjk", "1"}, env);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(parse_json(one.out)["match"]["family"], "WenQuanYi Zen Hei");

  ColorPlane page = card(300, 90, {250, 246, 240});
  const Rect ink = draw_text(page, "限时特惠", fonts + "/wqy-zenhei.ttc", 30, {40, 30, 30}, 30, 25);
  write(file("line.png"), to_image(page));
  const ToolRun m = run_tool({"match", file("line.png"), "--text", "限时特惠", "--rect",
                              std::to_string(ink.x0 - 6) + "," + std::to_string(ink.y0 - 6) + "," +
                                  std::to_string(ink.x1 + 6) + "," + std::to_string(ink.y1 + 6)},
                             env);
  ASSERT_EQ(m.status, 0) << m.err;
  const nlohmann::json got = parse_json(m.out);
  EXPECT_EQ(got["method"], "glyphs") << "限 and 时 are two column runs each";
  EXPECT_EQ(got["candidates"][0]["name"], "wqy-zenhei") << m.out;
  EXPECT_NEAR(got["candidates"][0]["size"].get<double>(), 30, 1.5);
  EXPECT_NE(m.err.find("精匹配字体 1/2："), std::string::npos) << m.err;  // progress on stderr
}

TEST_F(TextToolkitCli, MistakesGiveUsageOrInputStatus) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"no_such_operation", card_}, 2},
      {{"ink_bbox", card_, "--rect", "1,2,3"}, 2},
      {{"ink_bbox", card_, "--rect", "1,2,x,4"}, 2},
      {{"ink_bbox", card_, "--polarity", "grey"}, 2},
      {{"ink_bbox", card_, "--thresold", "0.3"}, 2},
      {{"ink_bbox", card_, "--threshold"}, 2},
      {{"render_text_alpha", testing::kLatinFont}, 2},
      {{"ink_bbox", file("missing.png")}, 1},
      {{"render_text_alpha", file("missing.ttf"), "--text", "a"}, 1},
      // Scales that are not finite, or that would size the map past the pixel cap (the
      // scale of 1000 once took 19 GB), are refused before anything is allocated.
      {{"resize_alpha", card_, "--scale", "nan"}, 2},
      {{"resize_alpha", card_, "--scale", "inf"}, 2},
      {{"resize_alpha", card_, "--scale", "-inf"}, 2},
      {{"resize_alpha", card_, "--scale", "1e308"}, 2},
      {{"resize_alpha", card_, "--scale", "1000"}, 2},
  };
  for (const auto& [args, status] : cases) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, status) << args[0] << " " << args.back() << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_NE(run_tool({"resize_alpha", card_, "--scale", "1000"})
                .err.find("--scale 1000 would make a map of more than 200000000 pixels"),
            std::string::npos);
  EXPECT_NE(run_tool({"resize_alpha", card_, "--scale", "nan"})
                .err.find("--scale needs a finite number, got \"nan\""),
            std::string::npos);
}

TEST_F(TextToolkitCli, SpecialFilesAreRefusedAtOnceForEveryInputKind) {
  const std::string work = folder_;
  ASSERT_EQ(::mkfifo(file("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(file("pipe.ttf").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", file("zero.png"));
  std::filesystem::create_symlink("/dev/zero", file("zero.ttf"));
  std::filesystem::create_directories(file("dir.png"));
  std::filesystem::create_directories(file("dir.ttf"));
  // Run in the test's folder under a 1 GiB address-space cap, every input named relative to
  // it: a reader that followed /dev/zero hits the cap, not the machine's memory; one that
  // opened the FIFO would wait for ever (the 30 s guard of run_tool).
  auto in_work = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::text_toolkit_path());
    for (const char* head :
         {"--as=1073741824", "/usr/bin/prlimit", work.c_str(), "-C", "/usr/bin/env"})
      args.insert(args.begin(), head);
    testsupport::ChildProcess child(args, {}, false);
    ToolRun r;
    r.status = child.wait_exit(std::chrono::seconds(30)).value_or(-1);
    for (const std::string& line : child.lines()) r.out += line + "\n";
    r.err = child.stderr_text();
    return r;
  };
  const ToolRun plain = in_work({"ink_bbox", "card.png", "--rect", "20,10,400,70"});
  ASSERT_EQ(plain.status, 0) << plain.err;  // a relative name is the working folder's file
  struct Input {
    const char* kind;               // "png": an image input, "ttf": a font input
    std::vector<std::string> args;  // "X" stands for the input under test
  };
  const std::string cjk = testing::kCjkFont;
  const Input inputs[] = {
      {"png", {"ink_bbox", "X"}},
      {"png", {"glyph_premult", card_, "--ground", "X", "--rect", "110,125,260,180"}},
      {"png",
       {"paste_premult", ground_, "--from", "X", "--ground", ground_, "--rect", "110,125,260,180",
        "--at", "110,20", "--out", file("pasted.png")}},
      {"ttf", {"render_text_alpha", "X", "--text", "a"}},
      {"ttf",
       {"composite_text", card_, "--text", "新", "--font", "X", "--size", "20", "--ink", "0,0,255",
        "--at", "300,20", "--out", file("composited.png")}},
      {"ttf",
       {"render_mixed_alpha", cjk, "--text", "容量500ml", "--latin-font", "X", "--size", "24"}},
  };
  const std::pair<const char*, const char*> specials[] = {
      {"pipe", "命名管道"}, {"zero", "设备"}, {"dir", "文件夹"}};
  for (const Input& input : inputs) {
    for (const auto& [stem, what] : specials) {
      const std::string name = std::string(stem) + "." + input.kind;
      std::vector<std::string> args = input.args;
      std::replace(args.begin(), args.end(), std::string("X"), name);
      SCOPED_TRACE(args[0] + " " + name);
      const ToolRun r = in_work(args);
      EXPECT_EQ(r.status, 1);
      const std::string opening =
          std::string(input.kind) == "png" ? "无法读取图片文件：" : "无法打开字体文件：";
      EXPECT_EQ(r.err, "text-toolkit: " + opening + "不是普通文件（" + what + "）：" + name + "\n");
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file("pasted.png")));
  EXPECT_FALSE(std::filesystem::exists(file("composited.png")));
}

TEST(TextToolkitSelftest, ServerLoadsTheToolkit) {
  testsupport::TempDir data;
  testsupport::ChildProcess p({testsupport::server_path(), "--selftest-import", "app.bitmap_cv"},
                              {{"ZELVOR_APP_DATA_DIR", data.path()},
                               {"ZELVOR_PORT", std::to_string(testsupport::free_port())},
                               {"ZELVOR_BRIDGE_PORT", std::to_string(testsupport::free_port())}},
                              false);
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(20)), 0) << p.stderr_text();
  const std::vector<std::string> lines = p.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "OK");
}

}  // namespace
}  // namespace app::text_toolkit
