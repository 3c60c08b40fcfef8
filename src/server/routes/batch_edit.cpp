// The batch-edit routes of the local API: the font library status and the list of
// installed faces for the font picker.
#include "app/font_match/font_match.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

bool refresh_asked(const ApiRequest& req) {
  const std::string v = req.param("refresh");
  return v == "1" || v == "true";
}

}  // namespace

ApiResponse batch_edit_fonts(ApiRequest& req) {
  if (refresh_asked(req)) app::font_match::ensure_registry({}, true);
  return {200, app::font_match::font_status()};
}

ApiResponse batch_edit_font_list(ApiRequest& req) {
  nlohmann::json fonts = nlohmann::json::array();
  for (const auto& f : app::font_match::list_fonts(refresh_asked(req))) fonts.push_back(to_json(f));
  return {200, {{"fonts", std::move(fonts)}}};
}

}  // namespace server::routes
