// The image client's answer rules that its own files share with its tests: media items and
// task ids of a gateway answer, the download failure text and a result file's suffix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::generation {

// Media items ({"b64_json"} or {"url"}) found depth first, each value once.
nlohmann::json _extract_media_images(const nlohmann::json& answer);
// Task ids ("task_id", "taskId") found depth first, each once.
std::vector<std::string> _extract_task_ids(const nlohmann::json& answer);

std::string _download_failure_message(std::string_view detail, std::string_view host,
                                      std::string_view url);

// The suffix of a result file from its bytes: ".png", ".jpg", ".webp", ".gif", else ".png".
std::string result_suffix(std::string_view bytes);

}  // namespace app::generation
