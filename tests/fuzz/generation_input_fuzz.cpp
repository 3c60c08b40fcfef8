// Texts that reach request building from outside: size texts, data URLs, prompts with
// "@图N" mentions and multipart boundaries. Nothing crashes; a size is "auto" or a legal
// "WxH"; a data URL that decodes re-encodes to Base64 of the same length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/common/error.h"
#include "app/generation/multipart.h"
#include "app/generation/reference_cards.h"
#include "app/generation/reference_encoding.h"
#include "app/size_rules/size_rules.h"

namespace {

void check_size(const std::string& size) {
  if (size == "auto") return;
  auto x = size.find('x');
  if (x == std::string::npos) std::abort();
  long w = std::strtol(size.substr(0, x).c_str(), nullptr, 10);
  long h = std::strtol(size.substr(x + 1).c_str(), nullptr, 10);
  if (w < 2 || h < 2 || w > 4096 || h > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace gen = app::generation;

  check_size(app::size_rules::normalize_image2_size(text));

  try {
    auto decoded = gen::data_url_to_bytes(text);
    auto comma = text.find(',');
    if (app::base64_encode(decoded.bytes).size() != text.size() - comma - 1) std::abort();
  } catch (const app::AppError&) {
  }

  std::vector<gen::ReferenceCard> cards(size % 6, gen::card_from_path("/x.png"));
  auto prompt = gen::normalize_reference_mentions(text, cards);
  if (prompt.size() < gen::normalize_reference_mentions(text, {}).size()) std::abort();

  try {
    nlohmann::json request = {{"prompt", text}, {"image", {"data:image/png;base64,QUJD"}}};
    auto body = gen::build_reference_multipart(request, text.substr(0, 40));
    if (body.body.find("\r\n\r\nABC\r\n") == std::string::npos) std::abort();  // decoded bytes
  } catch (const app::AppError&) {
  } catch (const nlohmann::json::exception&) {
    // invalid UTF-8 in a JSON string value is not a request we could have built
  }
  return 0;
}
