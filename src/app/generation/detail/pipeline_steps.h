// Steps of the generation pipeline that its tests call on their own.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace app::generation {

// Appends one compact JSON line to logs/generation-requests.jsonl of `app_data_dir`,
// whole, under a process-wide lock; a failure is logged and swallowed.
void _append_generation_request_log(const nlohmann::ordered_json& entry,
                                    const std::filesystem::path& app_data_dir);

// True when the image has an alpha channel with at least one fully transparent pixel.
bool _png_has_transparency(const std::filesystem::path& path);

}  // namespace app::generation
