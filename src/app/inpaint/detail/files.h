// Files of the edit workflows: random stamps and PNG files written whole.
#pragma once

#include <filesystem>
#include <string>

#include "app/image/image.h"

namespace app::inpaint::detail {

// 10 lower-case hex digits.
std::string new_stamp();
// Encodes `img` as PNG and replaces `path` atomically (creating its folder). Throws
// AppError(kInternal) when it cannot be written.
void write_png(const std::filesystem::path& path, const image::Image& img);
// `folder` / (prefix + new stamp + ".png"), written.
std::filesystem::path write_stamped_png(const std::filesystem::path& folder,
                                        const std::string& prefix, const image::Image& img);
// Rounds halves to even.
long long round_even(double v);

}  // namespace app::inpaint::detail
