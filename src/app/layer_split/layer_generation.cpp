// Per-layer reconstruction: the planned layer's box cut out of the source (or the whole
// image), redrawn alone on a transparent canvas by the image model, and saved as RGBA.
#include <cmath>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/json.h"
#include "app/common/text.h"
#include "app/common/utf8.h"
#include "app/gateway/gateway.h"
#include "app/generation/image_client.h"
#include "app/generation/pipeline.h"
#include "app/generation/request.h"
#include "app/image/image.h"
#include "app/layer_split/detail/json_values.h"
#include "app/layer_split/layer_split.h"
#include "app/platform/paths.h"
#include "app/size_rules/size_rules.h"

namespace app::layer_split {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNoAlphaWarning =
    "上游本次没有返回透明通道（棋盘格被画进像素），建议重新生成或换线路";

// A size from the body, 0 when missing or not a positive number.
int positive_size(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isfinite(v) && v >= 1 && v < 1e6 ? static_cast<int>(std::nearbyint(v)) : 0;
}

// A box value made whole; throws std::invalid_argument naming the field.
long long box_value(const json& box, const char* key) {
  auto it = box.find(key);
  if (it == box.end() || it->is_null()) throw std::invalid_argument(std::string("缺少 ") + key);
  const auto v = detail::rounded_value(*it);
  if (!v) throw std::invalid_argument(std::string(key) + " 不是数字");
  return *v;
}

std::string or_default(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

// The reference of a localised layer: its box cut from the source (clamped to the file's
// pixels, which may differ from the document size), in the layer reference folder.
fs::path crop_reference(const fs::path& source, const std::string& id, long long x, long long y,
                        long long w, long long h) {
  try {
    const image::Image img = image::to_rgba(image::read_image(source));
    const int cx = std::clamp<int>(x, 0, img.width - 1), cy = std::clamp<int>(y, 0, img.height - 1);
    const int cw = std::clamp<int>(w, 1, img.width - cx),
              ch = std::clamp<int>(h, 1, img.height - cy);
    const fs::path dir = layer_reference_dir();
    fs::create_directories(dir);
    const fs::path path =
        dir / platform::path_from_utf8(source.stem().string() + "_" + safe_layer_id(id) + ".png");
    atomic_write_text(path, image::encode_png(image::crop(img, cx, cy, cx + cw, cy + ch)));
    return path;
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kUpstream, std::string("无法裁剪图层参考区域：") + e.what());
  }
}

struct LayerText {
  std::string name, type, description, context_text;
};

// The generation prompt of one layer: from its crop (`localised`, the box x, y, w, h) or
// from the whole width x height picture.
std::string layer_prompt(const LayerText& layer, bool localised, long long x, long long y,
                         long long w, long long h, int width, int height) {
  const std::string& name = layer.name;
  const std::string& type = layer.type;
  const std::string& description = layer.description;
  const std::string& context_text = layer.context_text;
  const std::string shown_description = or_default(description, "无额外说明");
  const std::string shown_context =
      or_default(context_text, or_default(description, "按目标名称和视觉参考准确提取"));
  const std::string details = "目标图层名称：" + name + "\n图层类别：" + type + "\n图层说明：" +
                              shown_description + "\n辅助视觉模型生成语境：" + shown_context;
  std::string prompt;
  if (localised) {
    prompt =
        "以所附参考图（它就是目标图层的裁剪区域）为唯一视觉依据，重构并只保留指定的一个 "
        "Photoshop 图层。\n" +
        details + "\n该图层在原图中的区域：x=" + std::to_string(x) + "，y=" + std::to_string(y) +
        "，width=" + std::to_string(w) + "，height=" + std::to_string(h) +
        "。\n输出必须与所附参考图的构图和取景完全一致：目标元素在画面中的位置、朝向和大小比例"
        "都保持不变，不要放大主体、不要重新裁剪、不要改变主体占比；结果会作为 Photoshop "
        "智能对象按该区域放回原位，主体一旦位移或缩放就无法对位。\n背景必须是真正的透明（真 "
        "Alpha 通道）：不要绘制棋盘格、灰白格子、白色描边或任何背景图案。不要输出海报背景、其"
        "他对象、边框或额外文字。";
  } else {
    prompt =
        "以所附整张原图为参考，重构并只保留指定的一个 Photoshop "
        "图层。辅助分析没有提供位置坐标，因此请根据图层名称和类别自行识别目标在原图中的位置。"
        "\n" +
        details + "\n输出必须是 " + std::to_string(width) + "x" + std::to_string(height) +
        " 全画布构图的高分辨率透明图层，目标元素保持在原图中的位置与大小比例，不要放大主体或重"
        "新裁剪。背景必须是真正的透明（真 Alpha "
        "通道）：不要绘制棋盘格、灰白格子或任何背景图案。不要输出其他图层、边框或额外文字。";
  }
  return prompt;
}

struct LayerPng {
  fs::path path;  // beside the result, "-layer-WxH.png"
  int width = 0, height = 0;
  bool alpha_ok = false;  // at least one fully transparent pixel
};

// The generated result as an RGBA PNG.
LayerPng save_layer_png(const fs::path& result) {
  try {
    const image::Image rgba = image::to_rgba(image::read_image(result));
    LayerPng out;
    out.width = rgba.width, out.height = rgba.height;
    for (size_t i = 3; i < rgba.pixels.size(); i += 4) {
      if (rgba.pixels[i] == 0) {
        out.alpha_ok = true;
        break;
      }
    }
    out.path = result.parent_path() / platform::path_from_utf8(result.stem().string() + "-layer-" +
                                                               std::to_string(out.width) + "x" +
                                                               std::to_string(out.height) + ".png");
    atomic_write_text(out.path, image::encode_png(rgba));
    return out;
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::kUpstream, std::string("逐层生图结果无法转换为 PNG：") + e.what());
  }
}

}  // namespace

json generate_layer(const json& body, const LayerSplitContext& context) {
  const std::string token = trim(context.session_token);
  if (token.empty()) throw AppError(ErrorCode::kNotSignedIn, NOT_SIGNED_IN_TEXT);
  const std::string path_text = trim(scalar_member(body, "image_path"));
  const json layer = body.value("layer", json());
  if (path_text.empty() || !layer.is_object()) {
    throw AppError(ErrorCode::kInvalidInput, "缺少图片或图层信息");
  }
  const fs::path source = expand_home(path_text);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw AppError(ErrorCode::kInvalidInput, "原始图片不存在");
  int width = positive_size(body, "image_width");
  int height = positive_size(body, "image_height");
  if (width <= 0 || height <= 0) {
    image::ImageInfo info;
    try {
      info = image::probe(read_file_bytes(source, image::kMaxImageFileBytes));
    } catch (const std::exception&) {
    }
    width = info.width, height = info.height;
  }
  if (width <= 0 || height <= 0) throw AppError(ErrorCode::kInvalidInput, "无法读取原图尺寸");

  const std::string id = or_default(trim(scalar_member(layer, "id")), "unknown");
  const std::string name = utf8_prefix(or_default(trim(scalar_member(layer, "name")), id), 120);
  const std::string type =
      utf8_prefix(or_default(trim(scalar_member(layer, "type")), "element"), 80);
  const std::string description = utf8_prefix(trim(scalar_member(layer, "description")), 2000);
  const std::string context_text =
      utf8_prefix(trim(scalar_member(layer, "generation_prompt")), 2400);

  const json raw_box = layer.value("bbox", json());
  const bool localised =
      layer.value("bbox_valid", json()) == json(true) && raw_box.is_object() && !raw_box.empty();
  long long x = 0, y = 0, w = width, h = height;
  std::string reference = platform::path_to_utf8(source);
  if (localised) {
    try {
      x = std::clamp<long long>(box_value(raw_box, "x"), 0, width - 1);
      y = std::clamp<long long>(box_value(raw_box, "y"), 0, height - 1);
      w = std::clamp<long long>(box_value(raw_box, "width"), 1, width - x);
      h = std::clamp<long long>(box_value(raw_box, "height"), 1, height - y);
    } catch (const std::exception& e) {
      throw AppError(ErrorCode::kInvalidInput, std::string("AI 识别区域尺寸无效：") + e.what());
    }
    reference = platform::path_to_utf8(crop_reference(source, id, x, y, w, h));
  }

  const std::string prompt =
      layer_prompt({name, type, description, context_text}, localised, x, y, w, h, width, height);

  std::vector<fs::path> saved;
  try {
    generation::GenerateCall call;
    call.credential = token;
    call.auth_headers =
        gateway::build_request_headers(gateway::UNIFIED_ROUTE, token, context.device_id);
    call.wish.prompt = prompt;
    call.wish.cards = {generation::card_from_path(reference)};
    call.wish.size = size_rules::layer_split_generation_size(double(w), double(h));
    call.wish.quality = "high";
    call.wish.count = 1;
    call.wish.transparent_background = true;
    call.wish.model = LAYER_GENERATION_MODEL;
    json response;
    const generation::ImageClient client = generation::send_with_fallback(
        direct_base(context), gateway_base(context), LAYER_GENERATION_TIMEOUT_SECONDS,
        [&](const generation::ImageClient& c) { response = c.generate(call); });
    saved = client.download_results(
        response, context.output_dir / platform::path_from_utf8("拆层结果"), call.auth_headers);
    if (saved.empty()) throw std::runtime_error("上游没有返回图片");
  } catch (const std::exception& e) {
    const auto* app_error = dynamic_cast<const AppError*>(&e);
    throw AppError(ErrorCode::kUpstream,
                   std::string("图层生成失败：") + (app_error ? app_error->user_text() : e.what()));
  }

  const LayerPng png = save_layer_png(saved.front());
  const fs::path& layer_path = png.path;
  const int out_w = png.width, out_h = png.height;
  const bool alpha_ok = png.alpha_ok;

  return {{"file_path", platform::path_to_utf8(layer_path)},

          {"layer_id", id},
          {"layer_name", name},
          {"bbox", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}},
          {"canvas_mode", localised ? "cropped" : "full"},
          {"generated_size", std::to_string(out_w) + "x" + std::to_string(out_h)},
          {"alpha_ok", alpha_ok},
          {"warning", alpha_ok ? "" : kNoAlphaWarning}};
}

}  // namespace app::layer_split
