#include "app/generation/request.h"

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/generation/reference_encoding.h"
#include "app/platform/paths.h"
#include "app/providers/registry.h"
#include "app/size_rules/size_rules.h"

namespace app::generation {

bool model_accepts_response_format(std::string_view model) {
  std::string id = to_lower_ascii(trim(model));
  for (char& c : id) {
    if (c == '_') c = '-';
  }
  return !id.starts_with("gpt-image");
}

nlohmann::json build_generation_request(const GenerationWish& wish) {
  validate_reference_cards(wish.cards);
  if (trim(wish.prompt).empty()) throw AppError(ErrorCode::kInvalidInput, "请输入提示词");
  if (wish.count < 1 || wish.count > MAX_GENERATION_COUNT) {
    throw AppError(ErrorCode::kInvalidInput,
                   "一次最多生成 " + std::to_string(MAX_GENERATION_COUNT) + " 张");
  }

  std::string model = providers::resolve_image_model(wish.model);
  std::string quality = trim(wish.quality);
  nlohmann::json request = {
      {"model", model},
      {"prompt", build_reference_prompt(wish.prompt, wish.cards)},
      {"size", size_rules::normalize_image2_size(wish.size)},
      {"quality", quality.empty() ? "auto" : quality},
      {"n", wish.count},
  };
  if (model_accepts_response_format(model)) request["response_format"] = "b64_json";

  if (wish.transparent_background) {
    request["transparent_background"] = true;
    request["output_format"] = "png";
    request["background"] = "transparent";
  } else {
    std::string format = to_lower_ascii(trim(wish.output_format));
    if (format == "jpg") format = "jpeg";
    if (format == "png" || format == "jpeg" || format == "webp") request["output_format"] = format;
    std::string background = to_lower_ascii(trim(wish.background));
    if (background == "auto" || background == "opaque" || background == "transparent") {
      request["background"] = background;
    }
  }

  if (!wish.cards.empty()) {
    int64_t budget = per_image_reference_budget(static_cast<int>(wish.cards.size()));
    nlohmann::json images = nlohmann::json::array();
    for (const auto& card : wish.cards)
      images.push_back(encode_reference(platform::path_from_utf8(card.path), budget));
    request["image"] = std::move(images);
  }
  if (!trim(wish.mask_path).empty()) {
    request["mask"] = encode_reference(platform::path_from_utf8(wish.mask_path),
                                       REFERENCE_TOTAL_RAW_BYTES, false);
  }
  return request;
}

}  // namespace app::generation
