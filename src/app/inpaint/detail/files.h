// Files of the edit workflows: random stamps and PNG files written whole.
#pragma once

#include <filesystem>
#include <string>

#include "app/image/image.h"

namespace app::inpaint::detail {

// 10 lower-case hex digits.
std::string new_stamp();
// How hard to compress: request files (canvas, crop, masks) are read once by the request
// builder, which re-encodes them to its byte budget anyway, so they are written fast; the
// patch the user keeps is compressed as usual.
enum class PngUse { kRequest, kKept };

// Encodes `img` as PNG and replaces `path` atomically (creating its folder). Throws
// AppError(kInternal) when it cannot be written.
void write_png(const std::filesystem::path& path, const image::Image& img, PngUse use);
// `folder` / (prefix + new stamp + ".png"), written.
std::filesystem::path write_stamped_png(const std::filesystem::path& folder,
                                        const std::string& prefix, const image::Image& img,
                                        PngUse use);
// Rounds halves to even.
long long round_even(double v);

}  // namespace app::inpaint::detail
