#include "server/selftest.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/batch_cutout/batch_cutout.h"
#include "app/brand_fonts/brand_fonts.h"
#include "app/bridge/bridge_server.h"
#include "app/common/app_data.h"
#include "app/common/ids.h"
#include "app/common/ini.h"
#include "app/common/json.h"
#include "app/error_classes/error_classes.h"
#include "app/font_match/font_match.h"
#include "app/generation/image_client.h"
#include "app/generation/multipart.h"
#include "app/http/request_reader.h"
#include "app/image/image.h"
#include "app/inpaint/inpaint.h"
#include "app/photoshop_installer/photoshop_installer.h"
#include "app/providers/https.h"
#include "app/providers/registry.h"
#include "app/size_rules/size_rules.h"
#include "app/text_toolkit/self_check.h"
#include "app/xlsx_reader/xlsx_reader.h"
#include "server/api_frame.h"

namespace server {

namespace {

// Shared helpers: the CSPRNG, JSON and the application-data directory.
void init_app() {
  if (app::random_hex(32).size() != 32) throw std::runtime_error("随机数生成失败");
  app::parse_json(app::dump_json({{"ok", true}}));
  if (!app::parse_ini("[settings]\nkey = value\n")) throw std::runtime_error("INI 解析失败");
  if (app::app_data_dir().empty()) throw std::runtime_error("无法确定应用数据目录");
}

// The HTTP server's request parser.
void init_http() {
  std::string error;
  if (!app::http::detail::parse_request("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1024,
                                        &error))
    throw std::runtime_error("HTTP 解析失败：" + error);
}

// Image generation requests: size rules and the multipart body of a reference request.
void init_core() {
  if (app::size_rules::normalize_image2_size("300x200") != "768x512")
    throw std::runtime_error("尺寸规则异常");
  auto body = app::generation::build_reference_multipart(
      {{"model", "m"}, {"image", {"data:image/png;base64,iVBORw0KGgo="}}}, "selftest");
  if (body.body.find("filename=\"reference-1.png\"") == std::string::npos)
    throw std::runtime_error("multipart 构建异常");
  if (!app::generation::_decode_json_response(R"({"data": []})", "/selftest", "", "")
           .contains("data"))
    throw std::runtime_error("网关应答解码异常");
}

// Inpaint and outpaint geometry: the context crop and the patch feather.
void init_inpaint() {
  if (app::inpaint::compute_context_rect({900, 900, 1100, 1000}, 2000, 2000, 0.6) !=
          app::inpaint::InpaintRect{488, 438, 1512, 1462} ||
      app::inpaint::feather_alpha(100, 50, 10).at(1, 25) != 26)
    throw std::runtime_error("局部重绘几何计算异常");
}

// Model providers: the registry reader and the TLS library behind outbound calls.
void init_providers() {
  app::providers::load_registry();
  if (app::providers::tls_backend_version().empty())
    throw std::runtime_error("libcurl 没有 TLS 支持");
}

// Error classification: the keyword table in order.
void init_error_classes() {
  if (app::error_classes::classify_ps_error("连接无效 (-609)").hint.find("Dock") ==
      std::string::npos)
    throw std::runtime_error("错误分类表异常");
}

// The API frame: the route table holds each (method, path) once.
void init_server() {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& r : route_table())
    if (!seen.emplace(r.method, r.path).second || !r.handler)
      throw std::runtime_error("路由表重复或缺少处理函数：" + r.method + " " + r.path);
}

}  // namespace

const std::vector<SelftestComponent>& selftest_components() {
  static const std::vector<SelftestComponent> components = {
      {"app", init_app},
      {"app.http", init_http},
      {"app.bridge", app::bridge::self_check},
      {"app.photoshop_installer", app::photoshop_installer::self_check},
      {"app.image", app::image::self_check},
      {"app.core", init_core},
      {"app.inpaint", init_inpaint},
      {"app.providers", init_providers},
      {"app.bitmap_cv", app::text_toolkit::self_check},
      {"app.batch_cutout", app::batch_cutout::self_check},
      {"app.error_classes", init_error_classes},
      {"app.font_match", app::font_match::self_check},
      {"app.brand_fonts", app::brand_fonts::self_check},
      {"app.xlsx_reader", app::xlsx::self_check},
      {"server", init_server},
  };
  return components;
}

int run_selftest_import(const std::string& name) {
  for (const auto& c : selftest_components()) {
    if (name != c.name) continue;
    try {
      c.init();
    } catch (const std::exception& e) {
      std::printf("FAIL %s: %s\n", name.c_str(), e.what());
      return 1;
    }
    std::printf("OK\n");
    return 0;
  }
  std::printf("FAIL %s: 没有名为 %s 的组件\n", name.c_str(), name.c_str());
  return 1;
}

}  // namespace server
