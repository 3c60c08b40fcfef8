// The outpaint and inpaint steps of the generation pipeline: this area's assets in the
// pipeline's records, the inpaint plan kept as JSON metadata between the two inpaint steps.
#include "app/generation/workflow_steps.h"

#include "app/inpaint/inpaint.h"
#include "app/platform/paths.h"

namespace app::inpaint {
namespace {

using nlohmann::json;

// The model that may repaint beyond the mask and so gets the constraint in its prompt.
constexpr const char* kConstrainedInpaintModel = "gemini-nano-banana-2.1";

InpaintRect rect_from(const json& metadata, const char* key) {
  const json& r = metadata.at(key);
  return {r.at("left").get<int>(), r.at("top").get<int>(), r.at("right").get<int>(),
          r.at("bottom").get<int>()};
}

generation::OutpaintPreparation outpaint_step(const json& options, const std::string& source_path,
                                              const std::filesystem::path& folder) {
  OutpaintAssets a = prepare_outpaint(options, platform::path_from_utf8(source_path), folder);
  return {platform::path_to_utf8(a.canvas_path), platform::path_to_utf8(a.mask_path), a.width,
          a.height};
}

generation::InpaintPreparation inpaint_step(const json& options, const std::string& canvas_path,
                                            const std::filesystem::path& results_dir,
                                            const std::string& model) {
  InpaintPlan plan = prepare_inpaint(options, platform::path_from_utf8(canvas_path), results_dir);
  generation::InpaintPreparation out;
  out.crop_path = platform::path_to_utf8(plan.context.crop_path);
  out.mask_path = platform::path_to_utf8(plan.mask_path);
  out.extra_references = plan.extra_references;
  out.width = plan.context.crop_rect.width();
  out.height = plan.context.crop_rect.height();
  if (model == kConstrainedInpaintModel)
    out.prompt_suffix = "\n\n" + inpaint_prompt_constraint(plan);
  out.metadata = {{"crop_rect", to_json(plan.context.crop_rect)},
                  {"selection", to_json(plan.selection)},
                  {"document_id", plan.document_id},
                  {"document_name", plan.document_name},
                  {"feather_px", plan.feather_px}};
  return out;
}

json patch_step(const json& metadata, const std::filesystem::path& result_path,
                const std::filesystem::path& results_dir) {
  const InpaintRect crop = rect_from(metadata, "crop_rect");
  const InpaintRect selection = rect_from(metadata, "selection");
  InpaintPatch patch = compose_inpaint_patch(result_path, crop, selection, results_dir,
                                             metadata.at("feather_px").get<int>());
  return {{"patch_path", platform::path_to_utf8(patch.patch_path)},

          {"patch_rect", to_json(patch.patch_rect)},
          {"crop_rect", to_json(crop)},
          {"source_document_id", metadata.value("document_id", "")},
          {"source_document_name", metadata.value("document_name", "")}};
}

}  // namespace

void register_workflow_steps(generation::WorkflowSteps& steps) {
  steps.prepare_outpaint = outpaint_step;
  steps.prepare_inpaint = inpaint_step;
  steps.compose_inpaint_patch = patch_step;
}

}  // namespace app::inpaint
