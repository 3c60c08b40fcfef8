#include "app/pages/page_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "support/process.h"

namespace app::pages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ErrorCode code_of(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const AppError& e) {
    if (text) *text = e.user_text();
    return e.code();
  }
  ADD_FAILURE() << "no error";
  return ErrorCode::kInternal;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class PageStore : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  fs::path root_ = tmp_.path();
  fs::path cards_ = root_ / "page-style-cards";
  fs::path projects_ = root_ / "page-projects";
};

TEST_F(PageStore, CardRoundTripNormalisesAndRemembersTheLastCard) {
  json saved = save_style_card(
      cards_, {{"style", {{"name", "  夏日 "}, {"stylePrompt", "配色为暖橙色，材质是磨砂玻璃"}}}});
  const std::string id = saved["id"];
  EXPECT_TRUE(id.starts_with("style-"));
  EXPECT_EQ(id.size(), 6u + 12u);
  EXPECT_EQ(saved["name"], "夏日");

  json listed = list_style_cards(cards_);
  ASSERT_EQ(listed["styles"].size(), 1u);
  EXPECT_EQ(listed["lastStyleCardId"], id);
  const json& s = listed["styles"][0];
  EXPECT_EQ(s["stylePrompt"], "配色：为暖橙色；材质：是磨砂玻璃");
  EXPECT_EQ(s["styleTerms"], json::parse(R"([{"label":"配色","value":"为暖橙色"},
                                               {"label":"材质","value":"是磨砂玻璃"}])"));
  EXPECT_EQ(s["updatedAt"], saved["updatedAt"]);

  // The file is indented JSON with Chinese kept raw.
  const std::string text = read_file_bytes(cards_ / (id + ".json"));
  EXPECT_NE(text.find("\n  \"name\": \"夏日\""), std::string::npos);

  json second = save_style_card(cards_, {{"name", ""}, {"createdAt", 5}});
  EXPECT_EQ(second["name"], "未命名风格卡");
  EXPECT_EQ(use_style_card(cards_, second["id"])["style"]["createdAt"], 5);
  EXPECT_EQ(use_style_card(cards_, id)["style"]["name"], "夏日");
  EXPECT_EQ(list_style_cards(cards_)["lastStyleCardId"], id);

  delete_style_card(cards_, id);
  json after = list_style_cards(cards_);
  EXPECT_EQ(after["lastStyleCardId"], "");
  ASSERT_EQ(after["styles"].size(), 1u);
  EXPECT_EQ(after["styles"][0]["id"], second["id"]);
  EXPECT_EQ(code_of([&] { use_style_card(cards_, id); }), ErrorCode::kNotFound);
}

TEST_F(PageStore, TenCardsAtMostButResavingAndForeignIdsPass) {
  // An id outside the "style-" pattern is stored, not listed and not counted.
  EXPECT_NO_THROW(save_style_card(cards_, {{"id", "mine"}}));
  EXPECT_TRUE(fs::exists(cards_ / "mine.json"));
  for (int i = 0; i < 10; ++i) save_style_card(cards_, {{"id", "style-" + std::to_string(i)}});
  std::string text;
  EXPECT_EQ(code_of(
                [&] {
                  save_style_card(cards_, {{"name", "eleventh"}});
                },
                &text),
            ErrorCode::kInvalidInput);
  EXPECT_EQ(text, "风格卡最多保存 10 个，请先删除不用的风格卡");
  EXPECT_NO_THROW(save_style_card(cards_, {{"id", "style-3"}, {"name", "again"}}));
  json listed = list_style_cards(cards_);
  EXPECT_EQ(listed["styles"].size(), 10u);
  EXPECT_EQ(listed["styles"][0]["name"], "again");  // newest first
}

TEST_F(PageStore, ReferenceCopiesKeepPositionsAndOnlyTheirOwnStaleFiles) {
  const fs::path src = root_ / "refs";
  write_file(src / "a.PNG", "png-bytes");
  write_file(src / "b.gif", "gif-bytes");
  struct timespec times[2] = {{1000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (src / "a.PNG").c_str(), times, 0);
  const fs::path assets = cards_ / "assets";
  write_file(assets / "style-a-4.png", "stale");
  write_file(assets / "style-a-2-1.png", "another card's copy");

  json refs = json::array(
      {(src / "a.PNG").string(), "  ", (src / "missing.jpg").string(), (src / "b.gif").string()});
  save_style_card(cards_, {{"id", "style-a"}, {"styleReferencePaths", refs}});
  json card = use_style_card(cards_, "style-a")["style"];
  EXPECT_EQ(card["styleReferencePaths"], json::array({(assets / "style-a-1.png").string(),
                                                      (assets / "style-a-3.png").string()}));
  EXPECT_EQ(read_file_bytes(assets / "style-a-1.png"), "png-bytes");
  EXPECT_EQ(read_file_bytes(assets / "style-a-3.png"), "gif-bytes");
  EXPECT_EQ(fs::last_write_time(assets / "style-a-1.png"), fs::last_write_time(src / "a.PNG"));
  EXPECT_FALSE(fs::exists(assets / "style-a-4.png"));
  EXPECT_TRUE(fs::exists(assets / "style-a-2-1.png"));

  // Re-saving with its own copies in another order swaps them instead of copying one
  // over the other; the positions close up.
  json reordered = json::array({card["styleReferencePaths"][1], card["styleReferencePaths"][0]});
  save_style_card(cards_, {{"id", "style-a"}, {"styleReferencePaths", reordered}});
  EXPECT_EQ(read_file_bytes(assets / "style-a-1.png"), "gif-bytes");
  EXPECT_EQ(read_file_bytes(assets / "style-a-2.png"), "png-bytes");
  EXPECT_FALSE(fs::exists(assets / "style-a-3.png"));
}

TEST_F(PageStore, DamagedFilesAreMovedAsideAndListsStillAnswer) {
  save_style_card(cards_, {{"id", "style-good"}});
  write_file(cards_ / "style-bad.json", "{\"id\": ");
  write_file(cards_ / "style-zero.json", std::string("{}\0", 3));
  write_file(cards_ / "_state.json", "not json");
  json listed = list_style_cards(cards_);
  ASSERT_EQ(listed["styles"].size(), 1u);
  EXPECT_EQ(listed["lastStyleCardId"], "");
  EXPECT_FALSE(fs::exists(cards_ / "style-bad.json"));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(cards_))
    if (e.path().filename().string().find(".json.corrupt-") != std::string::npos) ++backups;
  EXPECT_EQ(backups, 2);

  write_file(projects_ / "p1.json", "[1, 2]");
  std::string text;
  EXPECT_EQ(code_of([&] { load_page_project(projects_, "p1"); }, &text), ErrorCode::kInternal);
  EXPECT_TRUE(text.starts_with("项目文件损坏：")) << text;
  write_file(cards_ / "style-broken.json", "{");
  EXPECT_EQ(code_of([&] { use_style_card(cards_, "style-broken"); }, &text), ErrorCode::kInternal);
  EXPECT_TRUE(text.starts_with("风格卡文件损坏：不是有效的 JSON（第 1 行第 2 列：")) << text;
}

TEST_F(PageStore, ProjectsRoundTripNewestFirst) {
  json a = save_page_project(projects_, {{"project",
                                          {{"id", "page-a"},
                                           {"name", " A "},
                                           {"resolution", "4K"},
                                           {"sections", json::array({1, 2, 3})},
                                           {"createdAt", 7},
                                           {"extra", "kept"}}}});
  EXPECT_EQ(a["name"], "A");
  json b = save_page_project(projects_, {{"sections", "none"}});
  EXPECT_EQ(b["name"], "未命名页面");
  EXPECT_TRUE(b["id"].get<std::string>().starts_with("page-"));
  // Same millisecond possible: make the order unambiguous.
  json stored = load_page_project(projects_, "page-a")["project"];
  stored["updatedAt"] = 1;
  std::ofstream(projects_ / "page-a.json") << stored.dump();

  json listed = list_page_projects(projects_)["projects"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], b["id"]);
  EXPECT_EQ(listed[0]["resolution"], "2K");
  EXPECT_EQ(listed[0]["sectionCount"], 0);
  EXPECT_EQ(listed[1], json({{"id", "page-a"},
                             {"name", "A"},
                             {"updatedAt", 1},
                             {"resolution", "4K"},
                             {"sectionCount", 3}}));
  EXPECT_EQ(stored["createdAt"], 7);
  EXPECT_EQ(stored["extra"], "kept");

  // A numeric id is the same project each time it is saved.
  save_page_project(projects_, {{"id", 42}, {"name", "n1"}});
  save_page_project(projects_, {{"id", 42}, {"name", "n2"}});
  EXPECT_EQ(load_page_project(projects_, "42")["project"]["name"], "n2");
  EXPECT_EQ(list_page_projects(projects_)["projects"].size(), 3u);

  EXPECT_EQ(delete_page_project(projects_, "page-a"), json({{"deleted", "page-a"}}));
  EXPECT_EQ(code_of([&] { load_page_project(projects_, "page-a"); }), ErrorCode::kNotFound);
  std::string text;
  EXPECT_EQ(code_of([&] { load_page_project(projects_, " "); }, &text), ErrorCode::kInvalidInput);
  EXPECT_EQ(text, "缺少项目编号");
  EXPECT_EQ(code_of([&] { delete_page_project(projects_, ""); }), ErrorCode::kInvalidInput);
}

TEST_F(PageStore, HostileIdsAreRefusedBeforeAnyFileIsTouched) {
  // What a faulty store would reach: a file beside the folders, and one in the root.
  write_file(root_ / "victim.json", "{}");
  write_file(cards_ / "keep.json", "{}");
  const std::string absolute = (root_ / "abs").string();
  const std::vector<std::string> hostile = {"../victim", "..",     absolute,     "a/b",
                                            "a\\b",      "c:evil", "line\nbreak"};
  // Every path a store that trusted these ids would write stays inside this test's folder.
  for (const std::string& id : hostile) {
    const fs::path reached = (cards_ / (id + ".json")).lexically_normal();
    ASSERT_TRUE(reached.string().starts_with(root_.string())) << reached;
  }
  for (const std::string& id : hostile) {
    SCOPED_TRACE(id);
    EXPECT_EQ(code_of([&] { save_style_card(cards_, {{"id", id}}); }), ErrorCode::kInvalidInput);
    EXPECT_EQ(code_of([&] { use_style_card(cards_, id); }), ErrorCode::kInvalidInput);
    EXPECT_EQ(code_of([&] { delete_style_card(cards_, id); }), ErrorCode::kInvalidInput);
    EXPECT_EQ(code_of([&] {
                save_page_project(projects_, {{"id", id}});
              }),
              ErrorCode::kInvalidInput);
    EXPECT_EQ(code_of([&] { load_page_project(projects_, id); }), ErrorCode::kInvalidInput);
    EXPECT_EQ(code_of([&] { delete_page_project(projects_, id); }), ErrorCode::kInvalidInput);
  }
  EXPECT_EQ(read_file_bytes(root_ / "victim.json"), "{}");
  EXPECT_FALSE(fs::exists(root_ / "abs.json"));
  EXPECT_FALSE(fs::exists(projects_));
  EXPECT_FALSE(fs::exists(cards_ / "_state.json"));
}

}  // namespace
}  // namespace app::pages
