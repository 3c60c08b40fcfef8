#include "app/cache/cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace app::cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& p, size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A store with counted and uncounted files, links that point out of the category
// folders and nested empty folders, all inside its own temporary folder.
struct CacheTree {
  CacheTree() {
    write_file(outside / "victim.png", 100);
    write_file(outside / "victim_dir" / "inner.png", 100);

    write_file(plugin / "zelvor-ref.PNG", 10);
    write_file(plugin / "zelvor-a.webp", 5);
    write_file(plugin / "ref.png", 20);                 // no prefix
    write_file(plugin / "zelvor-notes.txt", 7);         // other extension
    write_file(plugin / "sub" / "zelvor-deep.png", 9);  // that folder only
    fs::create_symlink(outside / "victim.png", plugin / "zelvor-link.png");
    write_file(
        base / ".hidden" / "External" / std::string(PLUGIN_ID) / "PluginData" / "zelvor-h.png", 3);

    write_file(out / "生成结果" / "a.png", 30);
    write_file(out / "生成结果" / "b.json", 40);
    write_file(out / "生成结果" / "sub" / "c.png", 8);
    fs::create_symlink(outside / "victim.png", out / "生成结果" / "link.png");

    write_file(out / "拆层结果" / "top.png", 60);
    write_file(out / "拆层结果" / "job1" / "layer1.png", 50);
    fs::create_directories(out / "拆层结果" / "job1" / "nested" / "empty");
    fs::create_directories(out / "拆层结果" / "job2");
    fs::create_directories(out / "拆层结果" / "job3");
    fs::create_symlink(outside / "victim.png", out / "拆层结果" / "job3" / "link.png");
    fs::create_directory_symlink(outside / "victim_dir", out / "拆层结果" / "linked_dir");

    write_file(data / "cutout-results" / "x.png", 70);
    write_file(data / "cutout-results" / "deeper" / "y.png", 5);

    categories = cache_categories({out, data, {base}});
  }

  json stats() const { return cache_stats(categories, root); }
  // id → [count, bytes]
  json usage_by_id() const {
    json by_id = json::object();
    const json all = stats();
    for (const json& c : all["categories"])
      by_id[c["id"].get<std::string>()] = {c["count"], c["bytes"]};
    return by_id;
  }

  testsupport::TempDir temp;
  fs::path root = temp.path();
  fs::path outside = root / "outside";
  fs::path base = root / "PHSP";
  fs::path plugin = base / "24.0" / "External" / std::string(PLUGIN_ID) / "PluginData";
  fs::path out = root / "out";
  fs::path data = root / "data";
  std::vector<CacheCategory> categories;
};

TEST(CacheStats, CountOnlyWhatEachCategoryHolds) {
  CacheTree t;
  json stats = t.stats();
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(t.usage_by_id(), json({{"references", {2, 15}},
                                   {"generated", {2, 70}},
                                   {"layer_split", {2, 110}},
                                   {"cutout", {1, 70}}}));
  EXPECT_EQ(stats["total_files"], 7);
  EXPECT_EQ(stats["total_bytes"], 265);
  std::vector<std::string> order;
  for (const json& c : stats["categories"]) order.push_back(c["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"references", "generated", "layer_split", "cutout"}));
  EXPECT_EQ(stats["categories"][0]["path"], t.plugin.string());
  EXPECT_EQ(stats["categories"][1]["display_path"], "~/out/生成结果");
}

TEST(CacheStats, MissingFoldersCountAsEmpty) {
  testsupport::TempDir temp;
  const fs::path root = temp.path();
  json stats = cache_stats(cache_categories({root / "none", root / "none", {root}}), root);
  EXPECT_EQ(stats["total_files"], 0);
  for (const json& c : stats["categories"]) EXPECT_EQ(c["count"], 0) << c;
  EXPECT_EQ(stats["categories"][0]["path"], "");  // no plug-in data folder at all
}

TEST(ClearCache, ChosenCategoriesSkipUnknownIds) {
  CacheTree t;
  Usage cleared = clear_cache(t.categories, json::array({"cutout", "no-such-category", 7}));
  EXPECT_EQ(cleared.count, 1u);
  EXPECT_EQ(cleared.bytes, 70u);
  EXPECT_FALSE(fs::exists(t.data / "cutout-results" / "x.png"));
  EXPECT_EQ(t.usage_by_id(), json({{"references", {2, 15}},
                                   {"generated", {2, 70}},
                                   {"layer_split", {2, 110}},
                                   {"cutout", {0, 0}}}));
}

TEST(ClearCache, EverythingRemovesExactlyTheCountedFiles) {
  for (const json& all : {json(), json::array(), json("generated"), json::object()}) {
    CacheTree t;
    json before = t.stats();
    Usage cleared = clear_cache(t.categories, all);
    EXPECT_EQ(cleared.count, before["total_files"]) << all;
    EXPECT_EQ(cleared.bytes, before["total_bytes"]) << all;
    EXPECT_EQ(t.stats()["total_files"], 0) << all;

    // Uncounted files, the links and whatever they point to stay.
    for (const fs::path& kept :
         {t.outside / "victim.png", t.outside / "victim_dir" / "inner.png", t.plugin / "ref.png",
          t.plugin / "zelvor-notes.txt", t.plugin / "sub" / "zelvor-deep.png",
          t.out / "生成结果" / "sub" / "c.png", t.data / "cutout-results" / "deeper" / "y.png"})
      EXPECT_TRUE(fs::exists(kept)) << kept;
    for (const fs::path& link :
         {t.plugin / "zelvor-link.png", t.out / "生成结果" / "link.png",
          t.out / "拆层结果" / "job3" / "link.png", t.out / "拆层结果" / "linked_dir"})
      EXPECT_TRUE(fs::is_symlink(link)) << link;

    // Layer-split subfolders left empty are gone, nested ones too; the one still holding
    // a link stays, and so does the category folder.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(t.out / "拆层结果"))
      left.push_back(e.path().lexically_relative(t.out / "拆层结果").string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"job3", "job3/link.png", "linked_dir"})) << all;
  }
}

TEST(PluginDataFolders, ExistingMatchesOnceInBaseOrder) {
  testsupport::TempDir temp;
  const fs::path a = fs::path(temp.path()) / "a", b = fs::path(temp.path()) / "b";
  auto data_dir = [](const fs::path& base, const char* version) {
    return base / version / "External" / std::string(PLUGIN_ID) / "PluginData";
  };
  for (const fs::path& p : {data_dir(a, "25"), data_dir(a, "24"), data_dir(b, "1")})
    fs::create_directories(p);
  fs::create_directories(a / "26" / "External" / "other.plugin" / "PluginData");
  EXPECT_EQ(plugin_data_folders({b, a, b, fs::path(temp.path()) / "missing"}),
            (std::vector<fs::path>{data_dir(b, "1"), data_dir(a, "24"), data_dir(a, "25")}));
}

// The Linux bases lie in the shared temporary folder: a link planted there, or a folder
// another user made, must not make another place a plug-in data folder.
TEST(PluginDataFolders, PlantedLinksAndForeignFoldersAreNotTaken) {
  testsupport::TempDir temp;
  const fs::path root = temp.path(), base = root / "PHSP", victim = root / "victim";
  const fs::path tail = fs::path("External") / std::string(PLUGIN_ID) / "PluginData";
  write_file(victim / tail / "zelvor-keep.png", 10);
  write_file(victim / "PluginData" / "zelvor-keep.png", 10);
  fs::create_directories(base);
  fs::create_directory_symlink(victim, base / "24.0");  // the version folder is a link
  fs::create_directories(base / "25.0" / "External" / std::string(PLUGIN_ID));
  fs::create_directory_symlink(victim / "PluginData", base / "25.0" / tail);  // the last one
  fs::create_directories(base / "26.0" / tail);
  ASSERT_EQ(::chown((base / "26.0" / tail).c_str(), 54321, 54321), 0);  // another user's
  fs::create_directories(base / "27.0" / tail);                         // the real one

  EXPECT_EQ(plugin_data_folders({base}), (std::vector<fs::path>{base / "27.0" / tail}));
  auto cats = cache_categories({root / "out", root / "data", {base}});
  clear_cache(cats, json::array({"references"}));
  EXPECT_TRUE(fs::exists(victim / tail / "zelvor-keep.png"));
  EXPECT_TRUE(fs::exists(victim / "PluginData" / "zelvor-keep.png"));

  // Swapped for a link after it was found: not entered.
  fs::remove_all(base / "27.0" / tail);
  fs::create_directory_symlink(victim / "PluginData", base / "27.0" / tail);
  EXPECT_EQ(clear_cache(cats, json()).count, 0u);
  EXPECT_TRUE(fs::exists(victim / "PluginData" / "zelvor-keep.png"));
}

TEST(CategoryFolders, ExactFullPathTextOnly) {
  auto cats = cache_categories({"/home/u/out", "/data", {}});
  EXPECT_TRUE(is_category_folder(cats, "/home/u/out/生成结果"));
  EXPECT_TRUE(is_category_folder(cats, "/data/cutout-results"));
  for (const char* other : {"/home/u/out", "/home/u/out/生成结果/", "/home/u/out/生成结果/..",
                            "/home/u/out/拆层结果/job1", "/", ""})
    EXPECT_FALSE(is_category_folder(cats, other)) << other;
}

TEST(DisplayPath, HomeReplacedOnlyAsWholeComponents) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/home/u/Pictures/x", "/home/u", "~/Pictures/x"},
      {"/home/u", "/home/u/", "~"},
      {"/home/user2/x", "/home/u", "/home/user2/x"},
      {"/tmp/x", "/", "/tmp/x"},
      {"", "/home/u", ""},
  };
  for (auto [path, home, shown] : cases) EXPECT_EQ(display_path(path, home), shown) << path;
}

}  // namespace
}  // namespace app::cache
