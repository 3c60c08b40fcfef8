// The Windows build edits a card to the same pixels as this build: the same rendered
// cards scanned, measured and edited by build/server and by server.exe under Wine, the
// answers compared and every written picture compared pixel for pixel. Runs only when
// the tests are pointed at a Windows build (APP_TEST_WINDOWS_BUILD).
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "batch_edit_routes.h"
#include "support/process.h"
#include "support/server_process.h"

namespace {
namespace fs = std::filesystem;
using namespace batch_edit_test;
using nlohmann::json;

// Every digit one higher (9 becomes 0): a price edit whatever the cards say.
std::string shifted_digits(std::string text) {
  for (char& c : text)
    if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
  return text;
}

class BatchEditWindowsParity : public BatchEditRouteTest {
 protected:
  void SetUp() override {
    if (testsupport::windows_build_dir().empty())
      GTEST_SKIP() << "needs a Windows build (APP_TEST_WINDOWS_BUILD)";
    start_provider();
    // The model answers nothing: the lines are read by the recognition network, on each
    // build's own ONNX Runtime.
    app::atomic_write_text(models_, json::array({model("reader")}).dump());
    d_ = work_.path() + "/";
    write_card(d_ + "a1.png", layout_a(kWarm));
    write_card(d_ + "b1.png", layout_b(kCool));
  }
  std::unique_ptr<testsupport::ServerProcess> start(const std::string& program) {
    return std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerProcess::Options{.program = program,
                                            .env = {{"ZELVOR_FONT_DIRS", fonts_.path()},
                                                    {"OMBRIX_MODELS_FILE", models_},
                                                    {"ZELVOR_CA_BUNDLE", certs_.ca_pem}}});
  }
  static json post(const testsupport::ServerProcess& server, const std::string& route,
                   const json& body) {
    const auto r = server.request("POST", route, body.dump());
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string d_;
};

// The pixels of two written pictures, compared one by one; the first difference named.
void expect_same_pixels(const std::string& linux_file, const std::string& windows_file) {
  const auto a = app::image::read_image(linux_file);
  const auto b = app::image::read_image(windows_file);
  ASSERT_EQ(a.width, b.width) << windows_file;
  ASSERT_EQ(a.height, b.height) << windows_file;
  ASSERT_EQ(a.channels, b.channels) << windows_file;
  ASSERT_EQ(a.pixels.size(), b.pixels.size()) << windows_file;
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    if (a.pixels[i] != b.pixels[i] && differ++ == 0) first = i;
  EXPECT_EQ(differ, 0u) << windows_file << ": first at x=" << first / a.channels % a.width
                        << " y=" << first / a.channels / a.width;
}

TEST_F(BatchEditWindowsParity, ScanMeasureAndApplyGiveTheLinuxBuildsPixels) {
  const auto linux_server = start(testsupport::native_server_path());
  const auto windows_server = start(testsupport::server_path());
  script("answers", json::array());
  const json scan_body = {
      {"files", {d_ + "a1.png", d_ + "b1.png"}}, {"grouped", false}, {"use_vlm", true}};
  const json scan = post(*linux_server, "/api/batch-edit/scan", scan_body);
  ASSERT_GE(scan["tasks"].size(), 4u) << scan.dump(1);
  EXPECT_EQ(post(*windows_server, "/api/batch-edit/scan", scan_body)["tasks"], scan["tasks"]);

  // Each line measured with the text read, the digits of the prices changed.
  json tasks = json::array();
  for (const json& t : scan["tasks"]) {
    const json body = {{"task", t}, {"text", t["original"]}};
    json measured = post(*linux_server, "/api/batch-edit/reanalyze", body)["task"];
    EXPECT_EQ(post(*windows_server, "/api/batch-edit/reanalyze", body)["task"], measured);
    const std::string original = measured.value("original", "");
    if (shifted_digits(original) == original) continue;
    measured["new"] = shifted_digits(original);
    measured["enabled"] = true;
    // The face the line was measured in, as the editor's font field would hold it.
    ASSERT_FALSE(measured["segments"].empty()) << measured.dump(1);
    measured["font_path"] = measured["segments"][0]["font_path"];
    tasks.push_back(measured);
  }
  ASSERT_GE(tasks.size(), 2u) << scan.dump(1);

  const json linux_apply =
      post(*linux_server, "/api/batch-edit/apply", {{"tasks", tasks}, {"output_dir", d_ + "l"}});
  const json windows_apply =
      post(*windows_server, "/api/batch-edit/apply", {{"tasks", tasks}, {"output_dir", d_ + "w"}});
  ASSERT_EQ(linux_apply["results"].size(), 2u) << linux_apply.dump(1);
  ASSERT_EQ(windows_apply["results"].size(), 2u) << windows_apply.dump(1);
  for (size_t i = 0; i < 2; ++i) {
    const json& l = linux_apply["results"][i];
    const json& w = windows_apply["results"][i];
    ASSERT_EQ(l["ok"], true) << l.dump(1);
    EXPECT_EQ(w["tasks"], l["tasks"]);
    const std::string name = fs::path(l["output"].get<std::string>()).filename().string();
    EXPECT_EQ(w["output"], d_ + "w/" + name);
    expect_same_pixels(l["output"], d_ + "w/" + name);
  }
  // The review sheet, when the edits asked for one, is the same picture too (named by
  // each server's own clock).
  ASSERT_EQ(windows_apply.contains("review_sheet"), linux_apply.contains("review_sheet"));
  if (linux_apply.contains("review_sheet")) {
    const std::string sheet = windows_apply["review_sheet"];
    expect_same_pixels(linux_apply["review_sheet"],
                       d_ + "w/" + sheet.substr(sheet.find_last_of("/\\") + 1));
  }
}

}  // namespace
