// The workflow steps of the pipeline, carried out by the detail-page area (page
// sections) and the inpaint area (outpaint and inpaint assets, the inpaint patch).
#include "app/generation/workflow_steps.h"

#include "app/common/error.h"
#include "app/inpaint/inpaint.h"
#include "app/pages/page_section.h"
#include "app/platform/paths.h"

namespace app::generation {
namespace {

using nlohmann::json;

// The model that may repaint beyond the mask and so gets the constraint in its prompt.
constexpr const char* kConstrainedInpaintModel = "gemini-nano-banana-2.1";

inpaint::InpaintRect rect_from(const json& metadata, const char* key) {
  const json& r = metadata.at(key);
  return {r.at("left").get<int>(), r.at("top").get<int>(), r.at("right").get<int>(),
          r.at("bottom").get<int>()};
}

}  // namespace

PageSectionExpansion expand_page_section(const json& body) {
  pages::PageExpansion x = pages::_expand_page_section(body);
  return {std::move(x.body), std::move(x.page)};
}

OutpaintPreparation prepare_outpaint(const json& options, const std::string& source_path,
                                     const std::filesystem::path& folder) {
  inpaint::OutpaintAssets a =
      inpaint::prepare_outpaint(options, platform::path_from_utf8(source_path), folder);
  return {platform::path_to_utf8(a.canvas_path), platform::path_to_utf8(a.mask_path), a.width,
          a.height};
}

InpaintPreparation prepare_inpaint(const json& options, const std::string& canvas_path,
                                   const std::filesystem::path& results_dir,
                                   const std::string& model) {
  inpaint::InpaintPlan plan =
      inpaint::prepare_inpaint(options, platform::path_from_utf8(canvas_path), results_dir);
  InpaintPreparation out;
  out.crop_path = platform::path_to_utf8(plan.context.crop_path);
  out.mask_path = platform::path_to_utf8(plan.mask_path);
  out.extra_references = plan.extra_references;
  out.width = plan.context.crop_rect.width();
  out.height = plan.context.crop_rect.height();
  if (model == kConstrainedInpaintModel)
    out.prompt_suffix = "\n\n" + inpaint::inpaint_prompt_constraint(plan);
  out.metadata = {{"crop_rect", inpaint::to_json(plan.context.crop_rect)},
                  {"selection", inpaint::to_json(plan.selection)},
                  {"document_id", plan.document_id},
                  {"document_name", plan.document_name},
                  {"feather_px", plan.feather_px}};
  return out;
}

json compose_inpaint_patch(const json& metadata, const std::filesystem::path& result_path,
                           const std::filesystem::path& results_dir) {
  const inpaint::InpaintRect crop = rect_from(metadata, "crop_rect");
  const inpaint::InpaintRect selection = rect_from(metadata, "selection");
  inpaint::InpaintPatch patch = inpaint::compose_inpaint_patch(
      result_path, crop, selection, results_dir, metadata.at("feather_px").get<int>());
  return {{"patch_path", platform::path_to_utf8(patch.patch_path)},

          {"patch_rect", inpaint::to_json(patch.patch_rect)},
          {"crop_rect", inpaint::to_json(crop)},
          {"source_document_id", metadata.value("document_id", "")},
          {"source_document_name", metadata.value("document_name", "")}};
}

}  // namespace app::generation
