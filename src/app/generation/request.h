// The generation request of one generation wish: a JSON-shaped
// record that the image client sends as JSON (text to image) or as a multipart body
// (with reference images). Validation failures throw AppError(kInvalidInput).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/generation/reference_cards.h"
#include "app/providers/https.h"

namespace app::generation {

// False for ids that read "gpt-image…" once trimmed, lower-cased and "_" turned to "-".
bool model_accepts_response_format(std::string_view model);

struct GenerationWish {
  std::string prompt;
  std::vector<ReferenceCard> cards;
  std::string size = "auto";
  std::string quality = "auto";
  int count = 1;
  std::string model;  // empty: the registry's image model
  bool transparent_background = false;
  std::string mask_path;  // empty: no mask
  std::string output_format;
  std::string background;
};

// The request record: model, prompt (with the reference lines), size (normalised),
// quality, n, response_format when the model takes it, the transparency and format
// fields, "image" (data URLs, per-image budget) with cards and "mask" with a mask path.
// Throws for invalid cards, "请输入提示词" for a blank prompt and "一次最多生成 4 张" for
// a count outside 1..4; reference files that cannot be read throw as encode_reference.
nlohmann::json build_generation_request(const GenerationWish& wish);

}  // namespace app::generation
