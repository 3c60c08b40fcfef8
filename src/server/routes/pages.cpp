// The detail-page routes of the local API: style cards and page projects, each run to
// the end on the request's thread.
#include "app/pages/page_store.h"
#include "server/routes/routes.h"

namespace server::routes {
namespace {

namespace pages = app::pages;
using nlohmann::json;

std::string body_id(ApiRequest& req) { return pages::id_text(req.body().value("id", json())); }

}  // namespace

ApiResponse page_styles(ApiRequest&) {
  return {200, pages::list_style_cards(pages::style_cards_dir())};
}
ApiResponse page_styles_save(ApiRequest& req) {
  return {200, pages::save_style_card(pages::style_cards_dir(), req.body())};
}
ApiResponse page_styles_use(ApiRequest& req) {
  return {200, pages::use_style_card(pages::style_cards_dir(), body_id(req))};
}
ApiResponse page_styles_delete(ApiRequest& req) {
  return {200, pages::delete_style_card(pages::style_cards_dir(), body_id(req))};
}
ApiResponse page_projects(ApiRequest&) {
  return {200, pages::list_page_projects(pages::page_projects_dir())};
}
ApiResponse page_projects_save(ApiRequest& req) {
  return {200, pages::save_page_project(pages::page_projects_dir(), req.body())};
}
ApiResponse page_projects_load(ApiRequest& req) {
  return {200, pages::load_page_project(pages::page_projects_dir(), req.param("id"))};
}
ApiResponse page_projects_delete(ApiRequest& req) {
  return {200, pages::delete_page_project(pages::page_projects_dir(), body_id(req))};
}

}  // namespace server::routes
