// The page-section step of the generation pipeline.
#include "app/generation/workflow_steps.h"

#include "app/pages/page_section.h"

namespace app::pages {

void register_workflow_steps(generation::WorkflowSteps& steps) {
  steps.expand_page_section = [](const nlohmann::json& body) {
    PageExpansion x = _expand_page_section(body);
    return generation::PageSectionExpansion{std::move(x.body), std::move(x.page)};
  };
}

}  // namespace app::pages
