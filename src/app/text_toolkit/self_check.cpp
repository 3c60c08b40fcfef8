#include "app/text_toolkit/self_check.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdexcept>

#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"

namespace app::text_toolkit {

void self_check() {
  if (char_class(U'价') != "cjk" || char_class(U'٣') != "digit" || char_class(U'é') != "latin") {
    throw std::runtime_error("Unicode 字符属性表异常");
  }
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) throw std::runtime_error("字体引擎初始化失败");
  FT_Done_FreeType(lib);

  // A dark 2 x 2 dot on a light ground has full coverage and one component.
  GreyPlane grey(12, 12, 200.f);
  for (int y = 5; y < 7; ++y) {
    for (int x = 5; x < 7; ++x) grey.at(x, y) = 50.f;
  }
  const PlacedCoverage cov = ink_alpha(grey, Rect{0, 0, 12, 12});
  if (cov.alpha.empty() || cov.alpha.at(5, 5) != 1.f || cov.alpha.at(0, 0) != 0.f) {
    throw std::runtime_error("墨迹覆盖计算异常");
  }
  const std::vector<Component> comps = connected_components(threshold_mask(cov.alpha, 0.5f));
  if (comps.size() != 1 || comps[0].pixels != 4) throw std::runtime_error("连通域标记异常");

  // The same dot erased from a flat colour ground comes back as the ground.
  ColorPlane card(12, 12, 200.f);
  Mask hole(12, 12);
  for (int y = 5; y < 7; ++y) {
    for (int x = 5; x < 7; ++x) {
      card.px(x, y)[1] = 50.f;
      hole.set(x, y, true);
    }
  }
  if (rebuild_background(card, hole).data != ColorPlane(12, 12, 200.f).data) {
    throw std::runtime_error("背景重建异常");
  }
}

}  // namespace app::text_toolkit
