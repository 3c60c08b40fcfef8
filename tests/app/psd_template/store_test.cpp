// The template store, the bindings' normal forms and the layer-tree check, in process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_call.h"
#include "app/bridge/bridge_state.h"
#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/psd_template/batch_runner.h"
#include "app/psd_template/layer_tree.h"
#include "app/psd_template/template_store.h"
#include "support/error_text.h"
#include "support/process.h"
#include "support/spreadsheet_fixtures.h"

namespace {

using app::psd_template::TemplateStore;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto error_of = &testsupport::thrown_user_text;

class Store : public testing::Test {
 protected:
  std::string psd(const std::string& name, size_t bytes = 64) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'P');
    return path;
  }
  testsupport::TempDir dir;
  TemplateStore store{fs::path(dir.path()) / "data"};
};

TEST_F(Store, ImportChecksTheFileAndCopiesItsBytes) {
  json record = store.create_template(psd("a.PSD", 1000), "  夏季主图  ");
  const std::string id = record["template_id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(record["name"], "夏季主图");
  EXPECT_EQ(record["source_name"], "a.PSD");
  EXPECT_EQ(app::read_file_bytes(store.template_source_path(id)), std::string(1000, 'P'));
  EXPECT_EQ(json::parse(app::read_file_bytes(store.root() / id / "meta.json")), record);
  EXPECT_EQ(store.get_template(id), record);

  EXPECT_EQ(store.create_template(psd("海报 v2.psd"), "")["name"], "海报 v2");
  EXPECT_EQ(error_of([&] { store.create_template(psd("a.psb"), "x"); }), "模板必须是 .psd 文件");
  EXPECT_EQ(error_of([&] { store.create_template(dir.path() + "/none.psd", ""); }),
            "模板文件不存在：" + dir.path() + "/none.psd");
  // Over 2 GiB is refused before anything is copied (a sparse file costs no disk).
  const std::string big = dir.path() + "/big.psd";
  std::ofstream(big).close();
  fs::resize_file(big, 2147483648ull + 200 * 1048576ull);
  EXPECT_EQ(error_of([&] { store.create_template(big, ""); }),
            "模板超过 2GB（2.2GB）。请在 Photoshop 里把模板精简后再导入");
  // Staging folders a dead process left more than a day ago go with the next import;
  // a fresh one (an import in progress) stays.
  fs::create_directories(store.root() / ".import-dead");
  fs::create_directories(store.root() / ".import-busy");
  fs::last_write_time(store.root() / ".import-dead",
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  store.create_template(psd("c.psd"), "");
  EXPECT_FALSE(fs::exists(store.root() / ".import-dead"));
  EXPECT_TRUE(fs::exists(store.root() / ".import-busy"));
  fs::remove(store.root() / ".import-busy");
  // Failed imports leave no folder, and no staging folder is left behind.
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(store.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    ++folders;
  }
  EXPECT_EQ(folders, 3u);
}

TEST_F(Store, ImportTakesOnlyRegularFilesAndNeverBlocks) {
  const std::string fifo = dir.path() + "/pipe.psd", zero = dir.path() + "/zero.psd",
                    folder = dir.path() + "/folder.psd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directories(folder);
  // A copy that followed the FIFO would wait for a writer for ever, one of /dev/zero
  // would fill the disk: each is refused before a byte is read, and nothing is stored.
  EXPECT_EQ(error_of([&] { store.create_template(fifo, ""); }),
            "模板文件不可用：不是普通文件（命名管道）：" + fifo);
  EXPECT_EQ(error_of([&] { store.create_template(zero, ""); }),
            "模板文件不可用：不是普通文件（设备）：" + zero);
  EXPECT_EQ(error_of([&] { store.create_template(folder, ""); }),
            "模板文件不可用：不是普通文件（文件夹）：" + folder);
  // A link to a real template is followed and its bytes are copied.
  const std::string link = dir.path() + "/link.psd";
  fs::create_symlink(psd("real.psd", 300), link);
  const json record = store.create_template(link, "");
  EXPECT_EQ(app::read_file_bytes(store.template_source_path(record["template_id"])),
            std::string(300, 'P'));
  size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root())) ++folders;
  EXPECT_EQ(folders, 1u);
}

TEST_F(Store, ListSkipsDamagedFoldersAndPutsTheNewestFirst) {
  const std::string older = store.create_template(psd("old.psd", 10), "旧")["template_id"];
  const std::string newer = store.create_template(psd("new.psd", 20), "新")["template_id"];
  store.save_slot_config(newer, json::array(), json::array());
  for (const char* bad : {"not-json", "no-id", "array", "empty-id", "no-meta"}) {
    fs::create_directories(store.root() / bad);
  }
  std::ofstream(store.root() / "not-json" / "meta.json") << "{oops";
  std::ofstream(store.root() / "no-id" / "meta.json") << R"({"name": "x"})";
  std::ofstream(store.root() / "array" / "meta.json") << "[]";
  std::ofstream(store.root() / "empty-id" / "meta.json") << R"({"template_id": ""})";
  std::ofstream(store.root() / "stray-file") << "x";
  // A record without created_at counts as 0: last.
  fs::create_directories(store.root() / "undated");
  std::ofstream(store.root() / "undated" / "meta.json") << R"({"template_id": "undated"})";
  // An import cut off between writing its record and renaming its folder is no template.
  fs::create_directories(store.root() / ".import-cut");
  std::ofstream(store.root() / ".import-cut" / "meta.json")
      << R"({"template_id": "cut", "created_at": 9e9})";

  json list = store.list_templates();
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["template_id"], newer);
  EXPECT_EQ(list[0]["has_config"], true);
  EXPECT_EQ(list[0]["file_size"], 20);
  EXPECT_EQ(list[1]["template_id"], older);
  EXPECT_EQ(list[1]["has_config"], false);
  EXPECT_EQ(list[2]["template_id"], "undated");
  EXPECT_EQ(list[2]["file_size"], 0);
  EXPECT_EQ(error_of([&] { store.get_template("not-json"); }), "模板不存在或已损坏：not-json");
}

TEST_F(Store, HostileIdsAreRefusedAndNothingOutsideIsTouched) {
  const std::string id = store.create_template(psd("a.psd"), "")["template_id"];
  // What a faulty store would remove for ".." is the data folder itself; it must stay.
  ASSERT_EQ((store.root() / "..").lexically_normal(),
            (fs::path(dir.path()) / "data/").lexically_normal());
  // A NUL ends the name at the system call: "..\0x" would be ".." there.
  using namespace std::string_literals;
  for (const std::string& bad :
       {""s, "."s, ".."s, "../data"s, "a/b"s, "a\\b"s, "/etc"s, "..\0x"s}) {
    EXPECT_EQ(error_of([&] { store.delete_template(bad); }), "模板 ID 不合法") << bad;
    EXPECT_EQ(error_of([&] { store.get_template(bad); }), "模板 ID 不合法") << bad;
    EXPECT_EQ(error_of([&] { store.load_slot_config(bad); }), "模板 ID 不合法") << bad;
  }
  EXPECT_TRUE(fs::exists(store.template_source_path(id)));
  store.delete_template(id);
  EXPECT_FALSE(fs::exists(store.root() / id));
  store.delete_template(id);  // a missing folder is no error
}

TEST_F(Store, BindingsAreNormalisedAndStoredWhole) {
  const std::string id = store.create_template(psd("a.psd"), "")["template_id"];
  EXPECT_EQ(store.load_slot_config(id),
            json::parse(R"({"version": 1, "template_id": ")" + id +
                        R"(", "variables": [], "field_definitions": []})"));
  json stored = store.save_slot_config(
      id, json::parse(R"([{"ps_id": 0, "label": "跳过"}, {"ps_id": "12", "type": "smart"},
                      {"id": "front-1", "ps_id": 13.0, "type": "image", "label": "主图",
                       "excel_field_key": "  图片 "}, {"ps_id": ""}, {"label": "无 id"}])"),
      json::parse(
          R"([{"key": " 标题 ", "name": ""}, {"key": "  "}, {"key": "图片", "name": " 主图 ",
                      "type": "image"}])"));
  EXPECT_EQ(stored["variables"], json::parse(R"([
    {"id": "var-2", "ps_id": 12, "type": "text", "label": "", "excel_field_key": ""},
    {"id": "front-1", "ps_id": 13, "type": "image", "label": "主图", "excel_field_key": "图片"}])"));
  EXPECT_EQ(stored["field_definitions"], json::parse(R"([
    {"key": "标题", "name": "标题", "type": "text"},
    {"key": "图片", "name": "主图", "type": "image"}])"));
  EXPECT_EQ(store.load_slot_config(id), stored);
  EXPECT_EQ(error_of([&] {
              app::psd_template::normalize_variables(json::parse(R"([{"ps_id": "abc"}])"));
            }),
            "图层 ps_id 不是整数：abc");
  EXPECT_EQ(error_of([&] { store.save_slot_config("000000000000", json::array(), json::array()); }),
            "模板不存在：000000000000");
  // An unreadable file reads as the empty bindings.
  std::ofstream(store.root() / id / "slot-config.json") << "{broken";
  EXPECT_EQ(store.load_slot_config(id)["variables"], json::array());
}

TEST_F(Store, SavingBindingsChecksTheLastLayerTree) {
  const std::string id = store.create_template(psd("a.psd"), "")["template_id"];
  using app::psd_template::save_bindings;
  app::psd_template::LayerTreeMemory memory;
  const json defs = json::parse(R"([{"key": "标题"}])");
  EXPECT_EQ(error_of([&] {
              save_bindings(store, "", json::array({{{"ps_id", 1}}}), defs, memory);
            }),
            "缺少 template_id");
  EXPECT_EQ(error_of([&] { save_bindings(store, id, json::array(), defs, memory); }),
            "至少要绑定一个图层");
  EXPECT_EQ(
      error_of([&] { save_bindings(store, id, json::parse(R"([{"ps_id": 0}])"), defs, memory); }),
      "绑定变量缺少 ps_id（请重新读取图层树后保存）");
  // No tree read yet: any id is taken.
  EXPECT_EQ(
      save_bindings(store, id, json::parse(R"([{"ps_id": 99}])"), defs, memory)["variables"].size(),
      1u);

  memory.replace(app::psd_template::layer_ids(json::parse(
      R"([{"id": 11}, {"id": "12"}, {"id": ""}, {"id": 20, "children": [{"id": 21}]}])")));
  EXPECT_EQ(memory.ids(), (std::set<long long>{11, 12, 20, 21}));
  EXPECT_EQ(save_bindings(store, id, json::parse(R"([{"ps_id": 12}, {"ps_id": 21}])"), defs,
                          memory)["variables"]
                .size(),
            2u);
  EXPECT_EQ(error_of([&] {
              save_bindings(store, id,
                            json::parse(R"([{"ps_id": 11}, {"ps_id": 99, "label": "价格"}])"), defs,
                            memory);
            }),
            "图层 价格 不在最近读取的图层树里，请重新读取图层后再保存");
  EXPECT_EQ(
      error_of([&] { save_bindings(store, id, json::parse(R"([{"ps_id": 98}])"), defs, memory); }),
      "图层 98 不在最近读取的图层树里，请重新读取图层后再保存");
}

TEST_F(Store, BatchStartRefusesAMismatchedPluginBeforeAnythingElse) {
  app::bridge::BridgeState bridge;
  bridge.register_photoshop({{"device_id", "ps"}, {"plugin_version", "0.9.1"}});
  app::bridge::set_bundled_plugin_version_source([] { return std::string("0.9.2"); });
  app::psd_template::BatchRunner runner(fs::path(dir.path()) / "data", &bridge);
  try {
    runner.start({"000000000000", "/no/such.xlsx", "", ""});
    ADD_FAILURE() << "started";
  } catch (const app::AppError& e) {
    EXPECT_EQ(e.code(), app::ErrorCode::kConflict);
    EXPECT_EQ(e.user_text(),
              "PS 里的插件是 0.9.1，工作台自带 0.9.2。请重启 Photoshop 后再开始批量套版");
    EXPECT_EQ(e.extra(), json({{"plugin_version_mismatch", true}}));
  }
  // A shipped version that cannot be read passes the test.
  app::bridge::set_bundled_plugin_version_source(
      []() -> std::string { throw std::runtime_error("x"); });
  EXPECT_EQ(error_of([&] {
              runner.start({"000000000000", "/no/such.xlsx", "", ""});
            }),
            "模板还没有绑定配置，请先完成图层绑定");
  app::bridge::set_bundled_plugin_version_source({});
}

// Wall time the test moves by hand.
class HandClock : public app::Clock {
 public:
  double wall() const override { return now.load(); }
  std::atomic<double> now{1.7e9};
};

// Batches in process without a bridge: every row fails at once with "Bridge 未连接".
class Batches : public Store {
 protected:
  void SetUp() override {
    template_id = store.create_template(psd("a.psd"), "")["template_id"];
    store.save_slot_config(template_id,
                           json::parse(R"([{"ps_id": 11, "excel_field_key": "标题"}])"),
                           json::parse(R"([{"key": "标题"}])"));
    sheet = dir.path() + "/s.xlsx";
    testsupport::write_xlsx_rows(sheet, {{"标题"}, {"一"}});
  }
  // Starts a batch and waits until it is no longer running.
  std::string run(app::psd_template::BatchRunner& runner) {
    const std::string job = runner.start({template_id, sheet, "", ""})["job_id"];
    for (int i = 0; i < 500 && runner.status(job)["status"] == "running"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return job;
  }
  fs::path data() const { return fs::path(dir.path()) / "data"; }

  std::string template_id, sheet;
};

TEST_F(Batches, JobsUntouchedForMoreThanADayAreDroppedWhenABatchStarts) {
  HandClock clock;
  app::psd_template::BatchRunner runner(data(), nullptr, {}, clock);
  const std::string first = run(runner);
  json snap = runner.status(first);
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["rows"][0]["error"], "Bridge 未连接");
  EXPECT_EQ(snap["updated_at"], 1.7e9);

  clock.now = 1.7e9 + 86400;  // exactly a day: kept
  const std::string second = run(runner);
  EXPECT_NO_THROW(runner.status(first));
  clock.now = 1.7e9 + 86400 + 1;
  run(runner);
  EXPECT_EQ(error_of([&] { runner.status(first); }), "任务不存在或已过期");
  EXPECT_NO_THROW(runner.status(second));
  // Its records stay on disk, so it can still be resumed.
  EXPECT_TRUE(fs::exists(data() / "psd-batch" / first / "job.json"));
}

TEST_F(Batches, ABatchWhoseRecordsCannotBeWrittenEndsFailedWithTheReason) {
  std::ofstream(data() / "psd-batch") << "a file where the record folder goes";
  app::psd_template::BatchRunner runner(data(), nullptr);
  json snap = runner.status(run(runner));
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(snap["error"].get<std::string>().rfind(
                "无法写入批量记录（" + (data() / "psd-batch").string() + "/", 0),
            0u)
      << snap;
  EXPECT_EQ(snap["rows"][0]["status"], "pending");
}

TEST(BatchTimings, ScaledWaitsStayWholeSecondsForTheBridge) {
  const auto t = app::psd_template::BatchTimings{}.scaled(0.01);
  EXPECT_EQ(t.open_psd, 2);
  EXPECT_EQ(t.set_text_layer, 1);
  EXPECT_EQ(t.close_document, 1);
  EXPECT_EQ(t.save_psd_as, 2);
  EXPECT_DOUBLE_EQ(t.after_uncertain, 0.3);
}

}  // namespace
