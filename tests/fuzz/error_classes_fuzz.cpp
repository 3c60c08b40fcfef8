// Classifying raw script errors: never crashes, every text gets a class, a payload's raw
// part is a whole-character prefix of at most 2000 characters, and the payload can
// always be written as JSON (raw texts need not be UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/common/json.h"
#include "app/common/utf8.h"
#include "app/error_classes/error_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const auto err = app::error_classes::classify_ps_error(raw);
  if (err.code.empty() || err.title.empty()) std::abort();
  if (err.code == "layer_not_found" && !err.title.starts_with("找不到")) std::abort();
  const nlohmann::json payload = app::error_classes::to_payload(err, raw);
  if (raw.empty() != !payload.contains("raw")) std::abort();
  if (!raw.empty()) {
    const std::string cut = payload["raw"].get<std::string>();
    if (!raw.starts_with(cut) || app::utf8_length(cut) > 2000) std::abort();
    if (app::utf8_length(raw) <= 2000 && cut != raw) std::abort();
  }
  if (app::dump_json(payload).empty()) std::abort();
  return 0;
}
