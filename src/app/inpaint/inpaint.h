// Local preparation of the two workflows that edit an existing picture.
//
// Outpaint scales the source onto a preset canvas, pre-fills the new area with the
// average colour of the source's rim and writes a mask whose transparent part is the area
// to generate. Inpaint sends only a crop of the document around the selection, then
// scales the answer back to the crop, cuts the selection out and feathers it into an RGBA
// patch that the front end places as a new layer; the document itself is never changed.
//
// Rectangles are document pixels, right and bottom exclusive. Refusals throw
// AppError(kInvalidInput) with the user's text; files written before a refusal stay.
// Pixel work goes through app/image; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/image/image.h"

namespace app::generation {
struct WorkflowSteps;
}

namespace app::inpaint {

inline constexpr double OUTPAINT_MAX_EXPAND = 2.0;
inline constexpr double OUTPAINT_RATIO_TOLERANCE = 0.01;
inline constexpr double DEFAULT_CONTEXT_PADDING = 0.6;
inline constexpr double MIN_CONTEXT_PADDING = 0.2;
inline constexpr double MAX_CONTEXT_PADDING = 1.5;
inline constexpr int MAX_FEATHER_PX = 48;
inline constexpr double FEATHER_RATIO = 0.02;
inline constexpr int RIM_BAND_PX = 24;

struct InpaintRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const InpaintRect&) const = default;
};
nlohmann::json to_json(const InpaintRect& r);  // {"left", "top", "right", "bottom"}

// ---- Outpaint --------------------------------------------------------------

// An expansion fraction: not a number, not finite or negative counts as 0; at most 2.0.
double outpaint_fraction(const nlohmann::json& value);

struct OutpaintAssets {
  std::filesystem::path canvas_path;  // "outpaint-canvas-{stamp}.png"
  std::filesystem::path mask_path;    // "outpaint-mask-{stamp}.png", transparent = generate
  int width = 0, height = 0;          // the preset size
};

// Builds the canvas and mask in `output_folder` (default: the source's folder). Fractions
// are clamped as outpaint_fraction() does.
OutpaintAssets build_outpaint_assets(
    const std::filesystem::path& image_path, double left, double top, double right, double bottom,
    std::string_view ratio, std::string_view resolution,
    const std::optional<std::filesystem::path>& output_folder = {});

// The body's `outpaint` mapping (anything else counts as empty): ratio "16:9" and
// resolution "2K" by default. The assets go to `output_folder` (default: the source's).
OutpaintAssets prepare_outpaint(const nlohmann::json& options,
                                const std::filesystem::path& image_path,
                                const std::optional<std::filesystem::path>& output_folder = {});

// The mean colour (R, G, B) of the 24-pixel rim of an RGB image, sampled on every 8th row
// and column; channels rounded down. A source thinner than the band is sampled across its
// whole extent.
std::vector<uint8_t> rim_colour(const image::Image& rgb);

// ---- Inpaint ---------------------------------------------------------------

// The rectangle with edges rounded (halves to even) and checked against a width × height
// canvas; `label` names it in the messages ("{label}格式无效", "{label}坐标无效",
// "{label}为空，请重新框选", "{label}超出画布范围（…）").
InpaintRect normalize_rect(const nlohmann::json& rect, int width, int height,
                           std::string_view label);
// Padding clamped to 0.2 … 1.5; not a number or NaN gives 0.6.
double clamp_padding(const nlohmann::json& value);
// The selection grown by the padding, clipped to the document and widened towards a
// 1024-pixel short side where the document has room.
InpaintRect compute_context_rect(const InpaintRect& selection, int doc_width, int doc_height,
                                 double padding);
// Short side × 0.02, rounded, limited to 1 … 48.
int default_feather_px(const InpaintRect& selection);

// Grey alpha of a w × h patch: 0 on the outermost ring rising linearly over `feather`
// rings to 255 inside; all 255 when the feather is 0 or covers the patch.
image::Image feather_alpha(int width, int height, double feather);

struct InpaintContext {
  std::filesystem::path crop_path;  // "inpaint-context-{stamp}.png"
  InpaintRect crop_rect;
};
InpaintContext build_inpaint_context(const std::filesystem::path& image_path,
                                     const nlohmann::json& selection, int doc_width, int doc_height,
                                     const std::filesystem::path& output_folder, double padding);

// RGBA of the crop's size: black and opaque, transparent inside the selection.
std::filesystem::path build_inpaint_mask(const InpaintRect& crop, const InpaintRect& selection,
                                         const std::filesystem::path& output_folder);

struct InpaintPatch {
  std::filesystem::path patch_path;  // "inpaint-patch-{stamp}.png"
  InpaintRect patch_rect;            // the selection
};
// Stretches the answer to the crop's size, cuts the selection out and feathers it
// (`feather`, else the selection's default). An answer that cannot be decoded throws
// AppError(kUpstream): the gateway has already been paid.
InpaintPatch compose_inpaint_patch(const std::filesystem::path& result_path,
                                   const InpaintRect& crop, const InpaintRect& selection,
                                   const std::filesystem::path& output_folder,
                                   std::optional<int> feather = {});

// Everything the pipeline needs from the body's `inpaint` mapping and the canvas image.
struct InpaintPlan {
  InpaintContext context;
  std::filesystem::path mask_path;
  InpaintRect selection;                      // the body's edges with the fraction dropped
  std::vector<std::string> extra_references;  // at most one
  std::string document_id, document_name;
  int feather_px = 1;
  std::string size() const;  // the crop's "WxH"
};
InpaintPlan prepare_inpaint(const nlohmann::json& options, const std::filesystem::path& image_path,
                            const std::filesystem::path& results_folder);

// The constraint appended to the prompt for models that may repaint beyond the mask,
// with the selection relative to the crop.
std::string inpaint_prompt_constraint(const InpaintPlan& plan);

// Fills in the generation pipeline's outpaint and inpaint steps with the functions above;
// the model "gemini-nano-banana-2.1" gets inpaint_prompt_constraint after its prompt.
void register_workflow_steps(generation::WorkflowSteps& steps);

}  // namespace app::inpaint
