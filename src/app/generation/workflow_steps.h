// The workflow-specific steps of the generation pipeline: expanding a detail-page
// section into a plain request, preparing outpaint and inpaint assets before the
// reference cards are built, and composing the inpaint patch after the download. The
// areas that own the workflows fill them in (pages::register_workflow_steps,
// inpaint::register_workflow_steps); the pipeline calls each at its place. A workflow
// whose step is not filled in refuses with "不支持的生图工作流" (AppError kInvalidInput),
// so its job fails with outcome "failed" before anything is sent.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::generation {

struct PageSectionExpansion {
  nlohmann::json body;  // a "gpt-image" or "multi-reference" body
  nlohmann::json page;  // the page metadata added to the result as "page"
};

struct OutpaintPreparation {
  std::string canvas_path;  // becomes the only reference
  std::string mask_path;    // sent as "mask"
  int width = 0;            // the preset size, sent as "WxH"
  int height = 0;
};

struct InpaintPreparation {
  std::string crop_path;                      // becomes the first reference
  std::string mask_path;                      // sent as "mask"
  std::vector<std::string> extra_references;  // at most one
  int width = 0;                              // the crop's size, sent as "WxH"
  int height = 0;
  std::string prompt_suffix;  // appended to the prompt (the constraint of some models)
  nlohmann::json metadata;    // kept for compose_inpaint_patch
};

struct WorkflowSteps {
  // Called first for workflow "page-section", before any validation.
  std::function<PageSectionExpansion(const nlohmann::json& body)> expand_page_section;
  // `options` is the body's "outpaint" value; `source_path` the one reference (checked
  // to exist). The canvas and mask are written in `folder` (created when missing), never
  // beside the user's image.
  std::function<OutpaintPreparation(const nlohmann::json& options, const std::string& source_path,
                                    const std::filesystem::path& folder)>
      prepare_outpaint;
  // `options` is the body's "inpaint" value, `canvas_path` the first reference, `model`
  // the model that will be asked; assets are written into `results_dir`.
  std::function<InpaintPreparation(const nlohmann::json& options, const std::string& canvas_path,
                                   const std::filesystem::path& results_dir,
                                   const std::string& model)>
      prepare_inpaint;
  // The inpaint fields of the result ("patch_path", "patch_rect", "crop_rect",
  // "source_document_id", "source_document_name") from the first saved result file.
  std::function<nlohmann::json(const nlohmann::json& metadata,
                               const std::filesystem::path& result_path,
                               const std::filesystem::path& results_dir)>
      compose_inpaint_patch;
};

}  // namespace app::generation
