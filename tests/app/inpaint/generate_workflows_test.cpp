// Outpaint, inpaint and page sections through the real server process and the fake HTTPS
// gateway: what the gateway receives, the files left on disk and the result record.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "fixtures.h"
#include "support/fake_gateway.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using inpaint_test::gradient;
using inpaint_test::write_image;
using nlohmann::json;

class GenerateWorkflows : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::path(data_dir_.path());
    out_ = fs::path(work_.path()) / "out";
    std::ofstream(data_ / "config.ini")
        << "[settings]\nsession_token = zt_session_for_tests\n"
        << "device_id = device-1\noutput_dir = " << out_.string() << "\n";
    testsupport::ServerProcess::Options options;
    options.data_dir = data_.string();
    options.env = gateway_.env();
    server_ = std::make_unique<testsupport::ServerProcess>(options);
  }

  // Starts a job and waits for its end; the final status snapshot.
  json run(const json& body) {
    auto started =
        server_->request("POST", "/api/generate", body.dump(), "Content-Type: application/json");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string id = json::parse(started.body).value("task_id", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      json snap = json::parse(server_->request("GET", "/api/generate/status?task_id=" + id).body);
      if (snap.value("status", "") != "running") return snap;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end";
    return {};
  }

  // The multipart text field `name` of a received request.
  static std::string field(const json& request, const std::string& name) {
    for (const json& p : request["parts"])
      if (p["name"] == name && p["text"].is_string()) return p["text"];
    return "<none>";
  }
  static std::string part_sha256(const json& request, const std::string& name) {
    for (const json& p : request["parts"])
      if (p["name"] == name) return p.value("sha256", "");
    return "<none>";
  }
  static std::string file_sha256(const fs::path& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const std::string bytes = app::read_file_bytes(path);
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", digest[i]);
      hex += b;
    }
    return hex;
  }
  static int part_count(const json& request, const std::string& name) {
    int n = 0;
    for (const json& p : request["parts"]) n += p["name"] == name;
    return n;
  }

  testsupport::TempDir data_dir_, work_;
  fs::path data_, out_;
  testsupport::FakeGateway gateway_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(GenerateWorkflows, InpaintSendsTheCropAndComposesAFeatheredPatch) {
  // A 1500 × 900 document: the crop is 1024 wide but only 900 high, and the gateway answers
  // a fixed 1024 × 1024 square that must be stretched back to the crop.
  const fs::path canvas = write_image(fs::path(work_.path()) / "doc.png", gradient(1500, 900));
  gateway_.put_media("square.png",
                     {{"png", {{"width", 1024}, {"height", 1024}, {"rgb", {250, 5, 77}}}}});
  gateway_.script("POST", "/v1/images/edits",
                  json::array({{{"json", {{"data", {{{"url", "{{base}}/media/square.png"}}}}}}}}));
  json body = {{"workflow", "inpaint"},
               {"prompt", "把杯子换成红色"},
               {"model", "gemini-nano-banana-2.1"},
               {"count", 3},
               {"references", {canvas.string()}},
               {"inpaint",
                {{"selection", {{"left", 700.7}, {"top", 400}, {"right", 800}, {"bottom", 460}}},
                 {"document", {{"width", 1500}, {"height", 900}, {"id", 17}, {"name", "主图.psd"}}},
                 {"feather_px", 4}}}};
  json snap = run(body);
  ASSERT_EQ(snap["status"], "completed") << snap.dump();
  const json& result = snap["result"];

  json edits = gateway_.requests("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(field(edits[0], "size"), "1024x900");
  EXPECT_EQ(field(edits[0], "n"), "1");
  EXPECT_EQ(part_count(edits[0], "image"), 1);
  EXPECT_EQ(part_count(edits[0], "mask"), 1);
  // The rounded selection (701) placed the crop; the constraint uses the truncated one.
  EXPECT_NE(field(edits[0], "prompt")
                .find("局部重绘约束：第一张图是需要修改的画布裁剪图，画面中 462,400 到 562,460 "
                      "像素范围内的区域需要重绘"),
            std::string::npos)
      << field(edits[0], "prompt");

  EXPECT_EQ(result["crop_rect"],
            json({{"left", 238}, {"top", 0}, {"right", 1262}, {"bottom", 900}}));
  EXPECT_EQ(result["patch_rect"],
            json({{"left", 700}, {"top", 400}, {"right", 800}, {"bottom", 460}}));
  EXPECT_EQ(result["source_document_id"], "17");
  EXPECT_EQ(result["source_document_name"], "主图.psd");
  EXPECT_EQ(result["count"], 1);
  const fs::path patch_path = result["patch_path"].get<std::string>();
  EXPECT_EQ(patch_path.parent_path(), out_ / "生成结果");
  EXPECT_TRUE(patch_path.filename().string().starts_with("inpaint-patch-"));
  const app::image::Image patch = app::image::read_image(patch_path);
  ASSERT_EQ(patch.channels, 4);
  EXPECT_EQ(patch.width, 100);
  EXPECT_EQ(patch.height, 60);
  EXPECT_EQ(patch.at(0, 30, 3), 0);
  EXPECT_EQ(patch.at(2, 30, 3), 128);
  EXPECT_EQ(patch.at(50, 30, 3), 255);
  EXPECT_EQ(patch.at(50, 30, 0), 250);
  EXPECT_EQ(patch.at(50, 30, 1), 5);
  // The context crop and its mask were written beside the results; the document was not touched.
  int contexts = 0, masks = 0;
  for (const auto& e : fs::directory_iterator(out_ / "生成结果")) {
    contexts += e.path().filename().string().starts_with("inpaint-context-");
    masks += e.path().filename().string().starts_with("inpaint-mask-");
  }
  EXPECT_EQ(contexts, 1);
  EXPECT_EQ(masks, 1);
  // The mask that went up is the file written here, byte for byte.
  for (const auto& e : fs::directory_iterator(out_ / "生成结果"))
    if (e.path().filename().string().starts_with("inpaint-mask-")) {
      EXPECT_EQ(part_sha256(edits[0], "mask"), file_sha256(e.path()));
    }
  EXPECT_EQ(app::image::read_image(canvas).pixels, gradient(1500, 900).pixels);

  // An answer that is no image fails after the paid call: outcome "uncertain".
  gateway_.put_media("junk.png", {{"text", "not an image"}, {"content_type", "image/png"}});
  gateway_.script("POST", "/v1/images/edits",
                  json::array({{{"json", {{"data", {{{"url", "{{base}}/media/junk.png"}}}}}}}}));
  json junk = run(body);
  EXPECT_EQ(junk["status"], "failed");
  EXPECT_EQ(junk["outcome"], "uncertain");
  EXPECT_EQ(junk["error"], "重绘结果图片无法读取，请确认调用记录后再重试");
}

TEST_F(GenerateWorkflows, OutpaintSendsThePresetCanvasAndMask) {
  const fs::path source = write_image(fs::path(work_.path()) / "wide.png", gradient(200, 100));
  json snap =
      run({{"workflow", "outpaint"},
           {"references", {source.string()}},
           {"outpaint", {{"top", 0.5}, {"bottom", 0.5}, {"ratio", "1:1"}, {"resolution", "1K"}}}});
  ASSERT_EQ(snap["status"], "completed") << snap.dump();
  json edits = gateway_.requests("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(field(edits[0], "size"), "1024x1024");
  const std::string prompt = field(edits[0], "prompt");
  EXPECT_TRUE(prompt.starts_with("自然延伸图片四周内容，保持整体构图、风格、光影与色调一致\n\n"));
  EXPECT_EQ(prompt.find("画布安全区约束"), std::string::npos);
  EXPECT_EQ(part_count(edits[0], "image"), 1);
  EXPECT_EQ(part_count(edits[0], "mask"), 1);
  EXPECT_EQ(snap["result"]["workflow"], "outpaint");
  EXPECT_EQ(snap["result"]["width"], 1024);
  EXPECT_FALSE(snap["result"].contains("patch_path"));

  // Canvas and mask in the application's own folder, not beside the source: drawn
  // 1024 × 512 from (0, 256).
  fs::path mask_path;
  for (const auto& e : fs::directory_iterator(data_ / "generation-temp"))
    if (e.path().filename().string().starts_with("outpaint-mask-")) mask_path = e.path();
  ASSERT_FALSE(mask_path.empty());
  const app::image::Image mask = app::image::read_image(mask_path);
  EXPECT_EQ(mask.at(500, 255, 3), 0);
  EXPECT_EQ(mask.at(500, 256, 3), 255);
  EXPECT_EQ(mask.at(500, 767, 3), 255);
  EXPECT_EQ(mask.at(500, 768, 3), 0);

  // A refusal of the preparation fails the job as a validation error before any call.
  const fs::path square = write_image(fs::path(work_.path()) / "sq.png", gradient(64, 64));
  json refused = run({{"workflow", "outpaint"},
                      {"references", {square.string()}},
                      {"outpaint", {{"left", 1}, {"ratio", "1:1"}}}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["outcome"], "failed");
  EXPECT_EQ(refused["error"], "当前原图已是 1:1 比例，请切换成其他比例后再扩图");
  EXPECT_EQ(gateway_.requests("/v1/images/edits").size(), 1u);
}

TEST_F(GenerateWorkflows, PageSectionGoesOutAsItsPresetSizeWithPageMetadata) {
  json snap = run({{"workflow", "page-section"},
                   {"section", {{"type", "coupon"}, {"pageWidth", 750}}},
                   {"transparent_background", true}});
  ASSERT_EQ(snap["status"], "completed") << snap.dump();
  json calls = gateway_.requests("/v1/images/generations");
  ASSERT_EQ(calls.size(), 1u);
  const json& sent = calls[0]["json"];
  EXPECT_EQ(sent["size"], "2560x1440");
  EXPECT_EQ(sent["model"], "gpt-image-2");
  EXPECT_EQ(sent["background"], "transparent");
  EXPECT_EQ(sent["quality"], "high");
  const std::string prompt = sent["prompt"];
  EXPECT_TRUE(prompt.starts_with(
      "这是一张电商营销长页中的「领券中心」区块，画面宽度 750 像素，高度 422 像素。"));
  EXPECT_NE(prompt.find("画布安全区约束："), std::string::npos);
  EXPECT_EQ(snap["result"]["workflow"], "gpt-image");
  EXPECT_EQ(snap["result"]["page"]["autoHeight"], 422);
  EXPECT_EQ(snap["result"]["page"]["sectionType"], "coupon");

  json refused = run({{"workflow", "page-section"}, {"section", {{"type", "custom"}}}});
  EXPECT_EQ(refused["error"], "自定义区块请先填写区块名称");
  EXPECT_EQ(refused["outcome"], "failed");
}

}  // namespace
