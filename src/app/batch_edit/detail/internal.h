// Helpers shared by the files of the batch text edit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch_edit/batch_edit.h"
#include "app/common/json.h"
#include "app/font_match/font_match.h"

namespace app::batch_edit::detail {

// Sends one line to the sink; exceptions of the sink are swallowed.
void report(const ProgressSink& progress, const std::string& line);

// A sink that several worker threads may call at once.
ProgressSink serialised(const ProgressSink& progress, std::mutex& lock);

// Rounded to `decimals` places, halves to even.
double round_to(double v, int decimals);
// clamp(1 - (mse - 0.03) / 0.17, 0.05, 0.99), two decimals.
double confidence_of(double mse);
// [{name, path, mse (5 decimals)}] of candidates.
nlohmann::json fonts_json(const std::vector<font_match::MatchCandidate>& c);
nlohmann::json rgb_json(const text_toolkit::Rgb& c);

// The JSON array of a model answer: from its first "[" to its last "]" (prose and code
// fences around it ignored); null when there is none.
nlohmann::json answer_array(std::string_view answer);
// Member "i" of an answer element as a whole number (integers, floats, numeric texts).
std::optional<int> answer_index(const nlohmann::json& el);

// The image as 8-bit RGB, or none when it cannot be read.
std::optional<image::Image> open_rgb(const std::string& path);

// The base name of a path.
std::string base_name(const std::string& path);

}  // namespace app::batch_edit::detail

namespace app::batch_edit::detail {

// Runs fn(0 .. n-1) on the process's batch pool (app::run_batch), each index once; waits
// for all. Exceptions of fn are caught per index and ignored (a bad file never ends a
// batch), except std::bad_alloc, rethrown once every index has run. When not one worker
// thread can be started, throws AppError(kUnavailable, app::kNoWorkerThreadText).
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

}  // namespace app::batch_edit::detail

namespace app::batch_edit::detail {

// group_images with a thread-safe sink, calling on_image(k, image) on the worker that
// decoded path k (so a scan that analyses every file decodes each once).
nlohmann::json group_images_with(const std::vector<std::string>& paths, const ProgressSink& sink,
                                 const std::function<void(size_t, const image::Image&)>& on_image);

}  // namespace app::batch_edit::detail

namespace app::batch_edit::detail {

// Windows of glyph boxes, each as long as the text: the one whose glyphs best fit some
// font (cheap coarse score) is paired with the characters and analysed into segments.
nlohmann::json pick_segments(const GreyPlane& grey, const image::Image& rgb, std::string_view text,
                             const std::vector<std::vector<Rect>>& windows,
                             std::optional<text_toolkit::Polarity> polarity,
                             const ProgressSink& progress);

// Line glyphs [[character, [x0, y0, x1, y1]], ...] of pairs.
nlohmann::json glyphs_json(const std::vector<glyph_bank::GlyphPair>& pairs);

}  // namespace app::batch_edit::detail

namespace app::batch_edit::detail {

// The first installed sans face (Arial on macOS and Windows, DejaVu or Liberation on
// Linux) that loads at `size`; empty when there is none.
std::string label_font(int size);
// Digits drawn in `font` at `size` px with their ink's top-left at (x, y), in the
// built-in digits when `font` is empty or fails; returns the width they take.
int draw_label(image::Image& img, const std::string& font, const std::string& digits, int x, int y,
               int size, std::array<uint8_t, 3> colour, bool measure_only);

// PNG settings for pictures that are looked at, not archived (the locator's overview, the
// review sheet): zlib's fastest level and the Up filter on every row are several times
// faster to encode than the defaults and make the file a few per cent larger.
inline constexpr image::PngOptions QUICK_PNG{.level = 1, .fast_filter = true};

// One changed line for the review sheet, at the size its row shows it.
struct ReviewCrop {
  image::Image before, after;
  bool flagged = false;
};
// The crops of a line scaled for the sheet (40 to 160 pixels high, at most 640 wide), as
// the file is done: a batch then holds its rows, not its full-size crops, until the sheet.
ReviewCrop review_crop(const image::Image& before, const image::Image& after, bool flagged);
// The sheet "改字核对_{8 hex}.png" in `dir`: row k (numbered from 1) holds crop k before
// and after, framed in red when flagged. None without crops; throws when it cannot write.
std::optional<std::filesystem::path> write_review_sheet(const std::vector<ReviewCrop>& crops,
                                                        const std::filesystem::path& dir);

// The task's changed line read back from `after` (the written image; `before` is the
// source, `window` where the edit may have changed it): {text, confidence, same} with
// `same` whether it says the task's `new` text. None when the reader is not installed.
std::optional<nlohmann::json> read_back(const image::Image& before, const image::Image& after,
                                        const nlohmann::json& task,
                                        const text_toolkit::Rect& window);
// After the ground under erased glyphs (`boxes` of `before`) was rebuilt in `work`: a
// fill far from the ground between the glyphs (taken from beyond a capsule's ends) is
// replaced by that ground, row by row; pixels of another colour outside the boxes keep
// their own, and so do `protect`'s.
void keep_container_ground(const text_toolkit::ColorPlane& before,
                           const text_toolkit::GreyPlane& grey,
                           std::optional<text_toolkit::Polarity> polarity,
                           const std::vector<text_toolkit::Rect>& boxes,
                           const text_toolkit::Mask* protect, text_toolkit::ColorPlane& work);
// The review reason of a reading that differs from the text asked for.
std::string read_back_review(const std::string& text);

}  // namespace app::batch_edit::detail
