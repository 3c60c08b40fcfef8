// Gateway answers as they arrive: decoding never crashes, the fast decoder agrees with
// nlohmann::json on every text both accept and accepts nothing nlohmann rejects, and the
// media and task-id walks take any decoded answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/common/error.h"
#include "app/common/text.h"
#include "app/generation/detail/client_answers.h"
#include "app/generation/detail/fast_json.h"
#include "app/generation/image_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace gen = app::generation;
  if (app::is_valid_utf8(text)) {
    auto fast = gen::detail::parse_json_fast(text);
    nlohmann::json reference;
    bool accepted = true;
    try {
      reference = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      accepted = false;
    }
    if (fast && (!accepted || *fast != reference)) std::abort();
  }
  try {
    nlohmann::json answer = gen::_decode_json_response(text, "/v1/images/edits", "", "");
    gen::_extract_media_images(answer);
    gen::_extract_task_ids(answer);
  } catch (const app::AppError&) {
  }
  return 0;
}
