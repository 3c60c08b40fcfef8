#include "cards.h"

#include <stdexcept>

#include "app/common/fs.h"
#include "app/image/image.h"

namespace batch_edit_test {

ColorPlane layout_a(const Scheme& s, double k) {
  ColorPlane p = card(int(480 * k), int(360 * k), s.ground);
  draw_text(p, "夏季新品上市", kCjkFont, 40 * k, s.ink, int(40 * k), int(40 * k));
  fill_rect(p, Rect{int(40 * k), int(150 * k), int(330 * k), int(220 * k)}, s.accent, 35 * k);
  draw_text(p, "到手价99元", kCjkFont, 32 * k, {255, 255, 255}, int(80 * k), int(168 * k));
  draw_text(p, "Summer sale", kLatinFont, 28 * k, s.ink, int(40 * k), int(270 * k));
  return p;
}

ColorPlane layout_b(const Scheme& s) {
  ColorPlane p = card(480, 360, s.ground);
  draw_text(p, "¥199", kLatinBoldFont, 80, s.accent, 30, 120);
  draw_text(p, "限时秒杀", kCjkBoldFont, 32, s.ink, 280, 100);
  draw_text(p, "包邮到家", kCjkFont, 28, s.ink, 280, 200);
  return p;
}

void write_card(const std::string& path, const ColorPlane& plane) {
  const app::image::Image img = to_image(plane);
  const bool jpeg = path.ends_with(".jpg");
  app::atomic_write_text(path, jpeg ? app::image::encode_jpeg(img) : app::image::encode_png(img));
}

}  // namespace batch_edit_test
