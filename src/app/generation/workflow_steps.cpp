// Until the detail-page, outpaint and inpaint preparation is built, these workflows are
// refused before anything is sent or charged.
#include "app/generation/workflow_steps.h"

#include "app/common/error.h"

namespace app::generation {

PageSectionExpansion expand_page_section(const nlohmann::json&) {
  throw AppError(ErrorCode::kInvalidInput, "详情页分段生成功能尚未开放，请先使用文生图或参考生图");
}

OutpaintPreparation prepare_outpaint(const nlohmann::json&, const std::string&) {
  throw AppError(ErrorCode::kInvalidInput, "扩图功能尚未开放，请先使用文生图或参考生图");
}

InpaintPreparation prepare_inpaint(const nlohmann::json&, const std::string&,
                                   const std::filesystem::path&, const std::string&) {
  throw AppError(ErrorCode::kInvalidInput, "局部重绘功能尚未开放，请先使用文生图或参考生图");
}

nlohmann::json compose_inpaint_patch(const nlohmann::json&, const std::filesystem::path&,
                                     const std::filesystem::path&) {
  throw AppError(ErrorCode::kInternal, "局部重绘功能尚未开放，无法合成补丁");
}

}  // namespace app::generation
