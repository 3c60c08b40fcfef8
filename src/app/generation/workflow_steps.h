// The workflow-specific steps of the generation pipeline: expanding a detail-page
// section into a plain request, preparing outpaint and inpaint assets before the
// reference cards are built, and composing the inpaint patch after the download. Each
// step is one function the pipeline calls at its place; a workflow whose steps are not
// available refuses with a validation error (AppError kInvalidInput), so its job fails
// with outcome "failed" before anything is sent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::generation {

struct PageSectionExpansion {
  nlohmann::json body;  // a "gpt-image" or "multi-reference" body
  nlohmann::json page;  // the page metadata added to the result as "page"
};
// Called first for workflow "page-section", before any validation.
PageSectionExpansion expand_page_section(const nlohmann::json& body);

struct OutpaintPreparation {
  std::string canvas_path;  // becomes the only reference
  std::string mask_path;    // sent as "mask"
  int width = 0;            // the preset size, sent as "WxH"
  int height = 0;
};
// `options` is the body's "outpaint" value; `source_path` the one reference (checked
// to exist). The canvas and mask are written in `folder` (created when missing), never
// beside the user's image.
OutpaintPreparation prepare_outpaint(const nlohmann::json& options, const std::string& source_path,
                                     const std::filesystem::path& folder);

struct InpaintPreparation {
  std::string crop_path;                      // becomes the first reference
  std::string mask_path;                      // sent as "mask"
  std::vector<std::string> extra_references;  // at most one
  int width = 0;                              // the crop's size, sent as "WxH"
  int height = 0;
  std::string prompt_suffix;  // appended to the prompt (the constraint of some models)
  nlohmann::json metadata;    // kept for compose_inpaint_patch
};
// `options` is the body's "inpaint" value, `canvas_path` the first reference, `model`
// the model that will be asked; assets are written into `results_dir`.
InpaintPreparation prepare_inpaint(const nlohmann::json& options, const std::string& canvas_path,
                                   const std::filesystem::path& results_dir,
                                   const std::string& model);

// The inpaint fields of the result ("patch_path", "patch_rect", "crop_rect",
// "source_document_id", "source_document_name") from the first saved result file.
nlohmann::json compose_inpaint_patch(const nlohmann::json& metadata,
                                     const std::filesystem::path& result_path,
                                     const std::filesystem::path& results_dir);

}  // namespace app::generation
