// The remote layer job behind /api/generate (workflow "image-layer-split"), end to end:
// the fake gateway's job, the downloaded layers grouped or cleaned on disk, and the
// answer handed to the plug-in simulator as an import-layer-stack command.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/image/image.h"
#include "app/layer_semantics/layer_fixtures.h"
#include "layer_split_server.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;
namespace lf = layer_fixtures;
using layertest::LayerSplitServer;
using nlohmann::json;
using testsupport::FakeGateway;

class LayerJob : public layertest::GatewaySuite {
 protected:
  // A completed job answer for job-1 with these layers (each {name, image, role}).
  void script_completed(
      const std::vector<std::tuple<std::string, app::image::Image, std::string>>& layers,
      const std::string& semantic_mode = "") {
    json entries = json::array();
    int order = 0;
    for (const auto& [name, img, role] : layers) {
      json entry = {{"order", ++order},
                    {"name", name},
                    {"filename", name + ".png"},
                    {"url", layertest::serve_png(gw(), "job-1-" + name + ".png", img)}};
      if (!role.empty()) entry["semantic_role"] = role;
      entries.push_back(entry);
    }
    json answer = {{"ok", true},
                   {"status", "COMPLETED"},
                   {"layers", entries},
                   {"source", {{"width", lf::kSide}, {"height", lf::kSide}}}};
    if (!semantic_mode.empty()) answer["semantic_mode"] = semantic_mode;
    gw().script("GET", "/v1/layers/jobs/job-1", json::array({{{"json", answer}}}));
  }
};

TEST_F(LayerJob, LayersWithoutRolesBecomeSemanticLayersAndReachThePlugin) {
  LayerSplitServer s(gw());
  const std::string source = lf::save(s.file("商品.png"), lf::background());
  script_completed({{"a", lf::text(), ""},
                    {"b", lf::background(), ""},
                    {"c", lf::product(), ""},
                    {"d", lf::element(), ""}});

  auto r = s.post("/api/generate", {{"workflow", "image-layer-split"},
                                    {"references", {source}},
                                    {"prompt", "  拆成背景和主体  "}});
  ASSERT_EQ(r.status, 200) << r.body << s.output();

  const json created = gw().requests("/v1/layers/jobs");
  ASSERT_EQ(created.size(), 1u);
  const json sent = created[0]["json"];
  EXPECT_EQ(sent["layers"], 3);  // the default count
  EXPECT_EQ(sent["resolution"], 1024);
  EXPECT_EQ(sent["prompt"], "拆成背景和主体");
  EXPECT_EQ(sent["codex_assist"], true);
  EXPECT_EQ(sent["background_mode"], "preserve");
  EXPECT_EQ(created[0]["headers"]["authorization"], "Bearer zs_layer_token");
  EXPECT_EQ(created[0]["headers"]["x-device-id"], "dev-9");

  const json& body = r.body;
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["workflow"], "image-layer-split");
  EXPECT_EQ(body["job_id"], "job-1");
  EXPECT_EQ(body["engine"], "orvane-cpu-v1");
  EXPECT_EQ(body["semantic_mode"], "");
  EXPECT_EQ(body["width"], lf::kSide);
  const fs::path folder = s.out() / "拆层" / "job-1";
  EXPECT_EQ(body["result_dir"], folder.string());
  EXPECT_TRUE(fs::exists(folder / "raw-manifest.json"));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));

  ASSERT_EQ(body["layers"].size(), 4u);
  ASSERT_EQ(body["layer_count"], 4);
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"background", "背景", 2}, {"subject", "主体", 3}, {"text", "文字", 1}, {"other", "其他", 4}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [role, name, source_index] = expected[i];
    const json& layer = body["layers"][i];
    SCOPED_TRACE(role);
    EXPECT_EQ(layer["semantic_role"], role);
    EXPECT_EQ(layer["name"], name);
    EXPECT_EQ(layer["kind"], "semantic");
    EXPECT_EQ(layer["order"], i + 1);
    EXPECT_EQ(layer["source_layer_indexes"], json::array({source_index}));
    EXPECT_EQ(layer["file_path"],
              (folder / ("semantic-0" + std::to_string(i + 1) + "-" + role + ".png")).string());
    EXPECT_EQ(body["paths"][i], layer["file_path"]);
  }
  const json manifest = json::parse(std::ifstream(folder / "manifest.json"));
  EXPECT_EQ(manifest["semantic_mode"], "heuristic-v1");
  EXPECT_EQ(manifest["layers"], body["layers"]);

  // The front end hands the records to Photoshop as they are.
  const json status = json::parse(s.server().request("GET", "/api/bridge/status").body);
  testsupport::ChildProcess sim({testsupport::node_path(), SIMULATOR_PATH, "--http-port",
                                 std::to_string(status["bridge_port"].get<int>()), "--ws-port",
                                 std::to_string(status["ws_port"].get<int>())},
                                {}, false);
  ASSERT_TRUE(sim.wait_for_line("SIM READY")) << sim.stderr_text();
  auto placed = s.post("/api/bridge/command",
                       {{"type", "import-layer-stack"}, {"payload", {{"layers", body["layers"]}}}});
  ASSERT_EQ(placed.status, 200) << placed.body;
  const json result = placed.body["result"];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["payload"]["layers"], body["layers"]);
  for (const auto& path : body["paths"]) {
    EXPECT_EQ(result["files"][path.get<std::string>()]["content_type"], "image/png") << path;
  }
}

TEST_F(LayerJob, ServiceRolesAreKeptAndBackgroundBleedIsCleaned) {
  LayerSplitServer s(gw());
  const std::string source = lf::save(s.file("src.png"), lf::background());
  // The product layer repeats a strip of the background (within 32 levels) at its top.
  app::image::Image product = lf::product();
  const app::image::Image bg = lf::background();
  for (int x = 0; x < lf::kSide; ++x) {
    for (int c = 0; c < 3; ++c) product.at(x, 0, c) = static_cast<uint8_t>(bg.at(x, 0, c) - 20);
    product.at(x, 0, 3) = 255;
  }
  script_completed({{"bg", bg, "background"}, {"subject", product, "subject"}}, "service-v2");

  auto r = s.post("/api/generate", {{"workflow", "image-layer-split"},
                                    {"references", {source}},
                                    {"layer_count", 2},
                                    {"codex_assist", false},
                                    {"background_mode", "remove"}});
  ASSERT_EQ(r.status, 200) << r.body << s.output();
  const json sent = gw().requests("/v1/layers/jobs")[0]["json"];
  EXPECT_EQ(sent["layers"], 2);
  EXPECT_EQ(sent["codex_assist"], false);
  EXPECT_EQ(sent["background_mode"], "remove");

  const fs::path folder = s.out() / "拆层" / "job-1";
  ASSERT_EQ(r.body["layers"].size(), 2u);
  EXPECT_EQ(r.body["semantic_mode"], "service-v2");
  EXPECT_FALSE(r.body["layers"][0].contains("matte_cleanup"));
  const json& subject = r.body["layers"][1];
  EXPECT_EQ(subject["semantic_role"], "subject");
  EXPECT_EQ(subject["file_path"], (folder / "clean-02-subject.png").string());
  EXPECT_EQ(subject["matte_cleanup"], (json{{"method", "background-pixel-match-v1"},
                                            {"tolerance", 32},
                                            {"removed_pixels", lf::kSide}}));
  EXPECT_EQ(app::image::read_image(subject["file_path"].get<std::string>()).at(5, 0, 3), 0);
  EXPECT_EQ(app::image::read_image((folder / "02-subject.png").string()).at(5, 0, 3), 255);
  EXPECT_FALSE(fs::exists(folder / "raw-manifest.json"));  // no local grouping ran
}

TEST_F(LayerJob, InvalidBodiesAreRefusedBeforeAnyCall) {
  LayerSplitServer s(gw());
  const std::string source = lf::save(s.file("src.png"), lf::background());
  struct Case {
    json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"references", json::array()}}, 400, "请选择待拆分的图片"},
      {{{"references", {"   "}}}, 400, "请选择待拆分的图片"},
      {{{"references", {(s.file("gone.png")).string()}}}, 400, "待拆分图片不存在，请重新选择"},
      {{{"references", {source}}, {"layer_count", 6}}, 400, "AI 重构拆层数量必须在 1 到 5 之间"},
      {{{"references", {source}}, {"layer_count", 0}}, 400, "AI 重构拆层数量必须在 1 到 5 之间"},
      {{{"references", {source}}, {"layer_count", "三"}}, 400, "拆层数量无效"},
      {{{"references", {source}}, {"layer_count", 2.5}}, 400, "拆层数量无效"},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["workflow"] = "image-layer-split";
    auto r = s.post("/api/generate", body);
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_TRUE(gw().requests("/v1/layers/jobs").empty());

  LayerSplitServer signed_out(gw(), false);
  auto r = signed_out.post("/api/generate",
                           {{"workflow", "image-layer-split"}, {"references", {source}}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "请先登录Zelvor电商账号");
}

TEST_F(LayerJob, GatewayFailuresAnswer502WithTheirText) {
  LayerSplitServer s(gw());
  const std::string source = lf::save(s.file("src.png"), lf::background());
  gw().script("POST", "/v1/layers/jobs",
              json::array({{{"json", {{"ok", false}, {"error", "拆层额度不足"}}}}}));
  auto r = s.post("/api/generate", {{"workflow", "image-layer-split"}, {"references", {source}}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "拆层额度不足");

  // A gateway that echoes the session token: the server's log line never shows it.
  gw().script("POST", "/v1/layers/jobs",
              json::array({{{"json", {{"ok", false}, {"error", "无效凭证 zs_layer_token"}}}}}));
  r = s.post("/api/generate", {{"workflow", "image-layer-split"}, {"references", {source}}});
  EXPECT_EQ(r.status, 502);
  ASSERT_TRUE(s.server().process().wait_for_line("request_failed status=502"));
  EXPECT_EQ(s.output().find("zs_layer_token"), std::string::npos) << s.output();

  gw().script(
      "GET", "/v1/layers/jobs/job-1",
      json::array({{{"json", {{"ok", true}, {"status", "FAILED"}, {"error", "显存不足"}}}}}));
  r = s.post("/api/generate", {{"workflow", "image-layer-split"}, {"references", {source}}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "显存不足");

  // Layers of different sizes cannot be grouped: the request fails instead of clipping one.
  gw().reset();
  script_completed({{"a", lf::background(), ""}, {"b", app::image::Image(50, 50, 4, 255), ""}});
  r = s.post("/api/generate", {{"workflow", "image-layer-split"}, {"references", {source}}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "拆层结果的图层尺寸不一致，无法合成语义图层");
}

}  // namespace
