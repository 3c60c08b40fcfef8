// The template routes through the server process, with the Photoshop stand-in for the
// layer tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "batch_fixture.h"

namespace {

using psdtest::json;
namespace fs = std::filesystem;

TEST(TemplateRoutes, ImportGetListDeleteAndTheirErrors) {
  psdtest::Rig rig;
  rig.start_server();
  const std::string psd = rig.work() + "/a.PSD";
  std::ofstream(psd, std::ios::binary) << "8BPS";

  auto imported = rig.api("POST", "/api/psd-template/import", {{"source_path", psd}, {"name", ""}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body["ok"], true);
  EXPECT_EQ(imported.body["template"]["name"], "a");
  const std::string id = imported.body["template"]["template_id"];

  auto got = rig.api("GET", "/api/psd-template/get?id=" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["template"]["source_path"],
            rig.data_dir() + "/psd-templates/" + id + "/source.psd");
  EXPECT_EQ(got.body["template"]["source_name"], "a.PSD");

  auto list = rig.api("GET", "/api/psd-template/list");
  ASSERT_EQ(list.body["templates"].size(), 1u);
  EXPECT_EQ(list.body["templates"][0]["file_size"], 4);
  EXPECT_EQ(list.body["templates"][0]["has_config"], false);

  const std::pair<json, std::pair<int, std::string>> imports[] = {
      {json::object(), {400, "缺少 source_path"}},
      {{{"source_path", rig.work() + "/b.psb"}}, {400, "模板文件不存在：" + rig.work() + "/b.psb"}},
      {{{"source_path", psd + ".txt"}}, {400, "模板文件不存在：" + psd + ".txt"}},
  };
  for (const auto& [body, want] : imports) {
    auto r = rig.api("POST", "/api/psd-template/import", body);
    EXPECT_EQ(std::make_pair(r.status, r.body.value("error", "")), want) << body;
  }
  auto missing = rig.api("GET", "/api/psd-template/get?id=000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "模板不存在或已损坏：000000000000");
  EXPECT_EQ(rig.api("GET", "/api/psd-template/get?id=..").status, 404);

  // ".." on delete is refused (through the frame, as 500) and removes nothing.
  auto bad = rig.api("POST", "/api/psd-template/delete", {{"id", ".."}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body["error"], "模板 ID 不合法");
  EXPECT_TRUE(fs::exists(rig.data_dir() + "/psd-templates/" + id + "/source.psd"));
  EXPECT_TRUE(fs::is_directory(rig.data_dir() + "/psd-templates"));
  EXPECT_EQ(rig.api("POST", "/api/psd-template/delete", json::object()).body["error"], "缺少 id");
  EXPECT_EQ(rig.api("GET", "/api/psd-template/get-config").body["error"], "缺少 id");
  EXPECT_EQ(rig.api("GET", "/api/psd-template/get-config?id=a%2Fb").status, 500);

  auto deleted = rig.api("POST", "/api/psd-template/delete", {{"id", id}});
  EXPECT_EQ(deleted.body, json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(rig.data_dir() + "/psd-templates/" + id));
  EXPECT_EQ(rig.api("GET", "/api/psd-template/list").body["templates"], json::array());
}

TEST(TemplateRoutes, LayerTreeThroughPhotoshopGuardsTheBindings) {
  psdtest::Rig rig;
  rig.start_server();
  auto no_bridge_yet =
      rig.api("POST", "/api/psd-template/layer-tree", {{"template_id", "000000000000"}});
  EXPECT_EQ(no_bridge_yet.status, 404);
  rig.start_sim({{"width", 1200}, {"height", 1600}});
  const std::string psd = rig.work() + "/t.psd";
  std::ofstream(psd) << "8BPS";
  const std::string id = rig.api("POST", "/api/psd-template/import", {{"source_path", psd}})
                             .body["template"]["template_id"];

  auto tree = rig.api("POST", "/api/psd-template/layer-tree", {{"template_id", id}});
  ASSERT_EQ(tree.status, 200) << tree.body;
  EXPECT_EQ(tree.body["ok"], true);
  EXPECT_EQ(tree.body["document_id"], 1);
  EXPECT_EQ(tree.body["document_name"], "source.psd");
  EXPECT_EQ(tree.body["width"], 1200);
  EXPECT_EQ(tree.body["height"], 1600);
  EXPECT_EQ(tree.body["layers"], psdtest::template_layers());
  // The stand-in's lines come through a pipe and may trail the answer.
  ASSERT_TRUE(rig.wait_sim_command("list-layers", ""));
  auto opened = rig.sim_commands("open-psd");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0],
            json({{"file_path", rig.data_dir() + "/psd-templates/" + id + "/source.psd"}}));
  EXPECT_EQ(rig.sim_commands("list-layers")[0],
            json({{"document_id", 1}, {"max_depth", 6}, {"max_count", 500}}));

  const json defs = json::parse(R"([{"key": "标题"}, {"key": "图片"}])");
  auto stale =
      rig.api("POST", "/api/psd-template/save-config",
              {{"template_id", id},
               {"variables", json::parse(R"([{"ps_id": 11}, {"ps_id": 77, "label": "旧图层"}])")},
               {"field_definitions", defs}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body["error"], "图层 旧图层 不在最近读取的图层树里，请重新读取图层后再保存");
  const std::pair<json, std::string> bad_saves[] = {
      {{{"variables", json::parse(R"([{"ps_id": 11}])")}}, "缺少 template_id"},
      {{{"template_id", id}}, "至少要绑定一个图层"},
      {{{"template_id", id}, {"variables", json::parse(R"([{"label": "x"}])")}},
       "绑定变量缺少 ps_id（请重新读取图层树后保存）"},
      {{{"template_id", "000000000000"}, {"variables", json::parse(R"([{"ps_id": 11}])")}},
       "模板不存在：000000000000"},
  };
  for (const auto& [body, text] : bad_saves) {
    auto r = rig.api("POST", "/api/psd-template/save-config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], text) << body;
  }
  auto saved = rig.api("POST", "/api/psd-template/save-config",
                       {{"template_id", id},
                        {"variables", psdtest::template_variables()},
                        {"field_definitions", defs}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(rig.api("GET", "/api/psd-template/get-config?id=" + id).body["config"],
            saved.body["config"]);
  EXPECT_EQ(rig.api("GET", "/api/psd-template/list").body["templates"][0]["has_config"], true);

  // Spreadsheet routes against these bindings.
  const std::string sheet = rig.sheet({{"夏装", "9.9"}}, {"标题", "价格"});
  auto check = rig.api("POST", "/api/psd-template/validate-excel",
                       {{"template_id", id}, {"excel_path", sheet}});
  EXPECT_EQ(check.body, json({{"ok", true},
                              {"missing", {"图片"}},
                              {"matched", {"标题"}},
                              {"row_count", 1},
                              {"truncated", false}}));
  EXPECT_EQ(
      rig.api("POST", "/api/psd-template/validate-excel", {{"template_id", id}}).body["error"],
      "缺少 template_id 或 excel_path");
  auto unread = rig.api("POST", "/api/psd-template/validate-excel",
                        {{"template_id", id}, {"excel_path", rig.work() + "/none.xlsx"}});
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body["error"], "Excel 文件不存在：" + rig.work() + "/none.xlsx");
  EXPECT_EQ(
      rig.api("POST", "/api/psd-template/excel-headers", {{"excel_path", sheet}}).body,
      json({{"ok", true}, {"headers", {"标题", "价格"}}, {"row_count", 1}, {"truncated", false}}));
  EXPECT_EQ(rig.api("POST", "/api/psd-template/excel-headers", json::object()).body["error"],
            "缺少 excel_path");
  auto not_xlsx = rig.api("POST", "/api/psd-template/excel-headers", {{"excel_path", psd}});
  EXPECT_EQ(not_xlsx.status, 400);
  EXPECT_EQ(not_xlsx.body["error"], "Excel 打开失败（请确认是 .xlsx 格式）：不是 ZIP 格式的文件");
  // A Unix named pipe: a Windows build under Wine does not see one as Windows has none.
  if (testsupport::windows_build_dir().empty()) {
    const std::string fifo = rig.work() + "/管道.xlsx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = rig.api("POST", "/api/psd-template/excel-headers", {{"excel_path", fifo}});
    EXPECT_EQ(piped.status, 400);
    EXPECT_EQ(
        piped.body["error"],
        "Excel 打开失败（请确认是 .xlsx 格式）：这不是普通文件（可能是管道或设备），请选择保存在"
        "磁盘上的 .xlsx 文件");
  }
  // A sheet read only in part (here past the row cap) says so on every answer.
  std::vector<std::vector<std::string>> rows(2001, {"行", "1", ""});
  const std::string big = rig.sheet(rows);
  auto headers = rig.api("POST", "/api/psd-template/excel-headers", {{"excel_path", big}});
  EXPECT_EQ(headers.body["row_count"], 2000);
  EXPECT_EQ(headers.body["truncated"], true);
  EXPECT_EQ(rig.api("POST", "/api/psd-template/validate-excel",
                    {{"template_id", id}, {"excel_path", big}})
                .body["truncated"],
            true);

  EXPECT_EQ(rig.api("GET", "/api/psd-template/font-search").body["error"], "缺少 name 参数");

  // A plug-in failure on open answers 502 with its text.
  rig.start_sim(
      {{"rules",
        json::parse(R"([{"type": "open-psd", "action": "fail", "error": "文件被占用"}])")}});
  auto failed = rig.api("POST", "/api/psd-template/layer-tree", {{"template_id", id}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"], "文件被占用");
}

}  // namespace
