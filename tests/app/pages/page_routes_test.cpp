// The eight page routes through the real server process, statuses and bodies as the
// front end sees them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PageRoutes, StatusesAndBodies) {
  testsupport::ServerProcess server;
  auto post = [&](const std::string& path, const json& body) {
    return server.request("POST", path, body.dump(), "Content-Type: application/json");
  };
  auto body_of = [](const testsupport::HttpReply& r) { return json::parse(r.body); };

  auto saved =
      post("/api/page/styles/save", {{"style", {{"name", "蓝"}, {"stylePrompt", "色调 蓝"}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = body_of(saved)["id"];
  auto used = post("/api/page/styles/use", {{"id", id}});
  ASSERT_EQ(used.status, 200);
  EXPECT_EQ(body_of(used)["style"]["stylePrompt"], "配色：蓝");
  auto listed = server.request("GET", "/api/page/styles");
  EXPECT_EQ(body_of(listed)["lastStyleCardId"], id);
  EXPECT_EQ(body_of(listed)["styles"].size(), 1u);

  auto missing = post("/api/page/styles/use", {{"id", "style-000000000000"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "风格卡不存在");
  EXPECT_EQ(post("/api/page/styles/use", {{"id", "../config"}}).status, 400);
  EXPECT_EQ(post("/api/page/styles/delete", {{"id", id}}).body, json({{"deleted", id}}).dump());

  // Without terms from the front end the card's terms are its own prompt's, as saved.
  const struct {
    std::string typed, prompt;
    json terms;
  } cards[] = {
      {"高级感，金属质感", "风格：高级感，金属质感",
       json::parse(R"([{"label":"风格","value":"高级感，金属质感"}])")},
      {"配色：黑金；材质：拉丝金属", "配色：黑金；材质：拉丝金属",
       json::parse(R"([{"label":"配色","value":"黑金"},{"label":"材质","value":"拉丝金属"}])")}};
  for (const auto& c : cards) {
    const std::string card_id =
        body_of(post("/api/page/styles/save", {{"style", {{"stylePrompt", c.typed}}}}))["id"];
    const json card = body_of(post("/api/page/styles/use", {{"id", card_id}}))["style"];
    EXPECT_EQ(card["stylePrompt"], c.prompt);
    EXPECT_EQ(card["styleTerms"], c.terms) << card;
    post("/api/page/styles/delete", {{"id", card_id}});
  }

  auto project =
      post("/api/page/projects/save", {{"name", "首页"}, {"sections", json::array({1})}});
  ASSERT_EQ(project.status, 200);
  const std::string pid = body_of(project)["id"];
  auto loaded = server.request("GET", "/api/page/projects/load?id=" + pid);
  ASSERT_EQ(loaded.status, 200);
  EXPECT_EQ(body_of(loaded)["project"]["name"], "首页");
  EXPECT_EQ(body_of(server.request("GET", "/api/page/projects/load"))["error"], "缺少项目编号");
  EXPECT_EQ(server.request("GET", "/api/page/projects/load?id=..%2Fx").status, 400);
  EXPECT_EQ(server.request("GET", "/api/page/projects/load?id=nope").status, 404);

  std::ofstream(fs::path(server.data_dir()) / "page-projects" / "broken.json") << "{";
  auto broken = server.request("GET", "/api/page/projects/load?id=broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(body_of(broken)["error"].get<std::string>().starts_with("项目文件损坏："));
  std::ofstream(fs::path(server.data_dir()) / "page-projects" / "broken2.json") << "[";
  auto projects = server.request("GET", "/api/page/projects");
  ASSERT_EQ(projects.status, 200);
  EXPECT_EQ(body_of(projects)["projects"].size(), 1u);
  EXPECT_EQ(post("/api/page/projects/delete", {{"id", pid}}).status, 200);
  EXPECT_EQ(post("/api/page/projects/delete", json::object()).status, 400);
}

}  // namespace
