// FreeType faces: one library instance per face, so that faces on different threads
// never share FreeType state.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/platform/files.h"
#include "app/platform/paths.h"
#include "app/text_toolkit/detail/pixel_box.h"
#include "app/text_toolkit/rendering.h"

namespace app::text_toolkit {

namespace {
// Largest font file opened: far above the biggest CJK collections.
constexpr uint64_t kMaxFontFileBytes = 256ull << 20;

// FreeType reads the font through the file this program opened: its own open would take
// the name in the ANSI code page on Windows, and could meet another file than the one
// checked. A read of no bytes is a seek, which fails past the end.
unsigned long read_font_bytes(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                              unsigned long count) {
  if (count == 0) return offset <= stream->size ? 0 : 1;
  const auto* file = static_cast<const platform::File*>(stream->descriptor.pointer);
  unsigned long done = 0;
  while (done < count) {
    const int64_t n = platform::read_at(*file, offset + done,
                                        reinterpret_cast<char*>(buffer) + done, count - done);
    if (n <= 0) break;
    done += static_cast<unsigned long>(n);
  }
  return done;
}

}  // namespace

struct FontFace::Impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  int px = 0;
  platform::File file;  // the font's bytes, read through `stream`; closed after the face
  FT_StreamRec stream{};

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }

  // Loads the outline of a character, unhinted so that advances stay fractional.
  bool load(char32_t cp) const {
    const FT_UInt gi = FT_Get_Char_Index(face, FT_ULong(cp));
    return FT_Load_Glyph(face, gi, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
  }
  double kern(char32_t prev, char32_t cp) const {
    if (!FT_HAS_KERNING(face) || !prev) return 0.0;
    FT_Vector k{};
    if (FT_Get_Kerning(face, FT_Get_Char_Index(face, prev), FT_Get_Char_Index(face, cp),
                       FT_KERNING_UNFITTED, &k) != 0) {
      return 0.0;
    }
    return k.x / 64.0;
  }
};

FontFace::FontFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

int FontFace::pixel_size() const { return impl_->px; }

bool FontFace::set_pixel_size(int pixel_size) {
  const int px = std::max(1, pixel_size);
  if (FT_Set_Pixel_Sizes(impl_->face, 0, FT_UInt(px)) != 0) return false;
  impl_->px = px;
  return true;
}

std::string FontFace::family_name() const {
  return impl_->face->family_name ? impl_->face->family_name : "";
}

std::string FontFace::style_name() const {
  return impl_->face->style_name ? impl_->face->style_name : "";
}

double FontFace::ascender() const { return impl_->face->size->metrics.ascender / 64.0; }

double FontFace::advance(std::u32string_view text, bool kerning) const {
  double total = 0.0;
  char32_t prev = 0;
  for (char32_t cp : text) {
    if (kerning) total += impl_->kern(prev, cp);
    if (impl_->load(cp)) total += impl_->face->glyph->advance.x / 64.0;
    prev = cp;
  }
  return total;
}

bool FontFace::has_glyph(char32_t cp) const {
  return FT_Get_Char_Index(impl_->face, FT_ULong(cp)) != 0;
}

std::optional<Rect> FontFace::ink_box(std::u32string_view text) const {
  const int pad = 2;
  const int w = int(std::ceil(advance(text))) + 4 * impl_->px + 2 * pad;
  const int h = 3 * impl_->px + 2 * pad;
  image::Image canvas(w, h, 1);
  const double ox = impl_->px + pad;
  const double oy = impl_->px + pad;
  const Rect drawn = draw(canvas, ox, oy, text);
  const std::optional<Rect> box =
      detail::pixel_box(drawn, [&](int x, int y) { return canvas.at(x, y) != 0; });
  if (!box) return std::nullopt;
  return Rect{box->x0 - int(ox), box->y0 - int(oy), box->x1 - int(ox), box->y1 - int(oy)};
}

Rect FontFace::draw(image::Image& canvas, double x, double y, std::u32string_view text,
                    bool kerning) const {
  FT_Face face = impl_->face;
  const double baseline = y + ascender();
  double pen = x;
  char32_t prev = 0;
  Rect touched{canvas.width, canvas.height, 0, 0};
  for (char32_t cp : text) {
    if (kerning) pen += impl_->kern(prev, cp);
    prev = cp;
    if (!impl_->load(cp)) continue;
    FT_GlyphSlot slot = face->glyph;
    const double advance = slot->advance.x / 64.0;
    pen += advance;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    // Render at the pen's fractional position: shift the outline by the fraction.
    const double start = pen - advance;
    const double ix = std::floor(start);
    const double iy = std::floor(baseline);
    FT_Outline_Translate(&slot->outline, FT_Pos(std::lround((start - ix) * 64.0)),
                         -FT_Pos(std::lround((baseline - iy) * 64.0)));
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = slot->bitmap;
    const int left = int(ix) + slot->bitmap_left;
    const int top = int(iy) - slot->bitmap_top;
    const Rect area = intersect(Rect{left, top, left + int(bm.width), top + int(bm.rows)},
                                Rect{0, 0, canvas.width, canvas.height});
    if (area.empty()) continue;
    touched = hull(touched, area);
    for (int cy = area.y0; cy < area.y1; ++cy) {
      const unsigned char* src = bm.buffer + (cy - top) * bm.pitch;
      uint8_t* dst = canvas.row(cy);
      for (int cx = area.x0; cx < area.x1; ++cx) {
        dst[cx] = std::max<uint8_t>(dst[cx], src[cx - left]);
      }
    }
  }
  return touched.empty() ? Rect{} : touched;
}

FontFace load_font(const std::string& path, int pixel_size, int index) {
  auto impl = std::make_unique<FontFace::Impl>();
  impl->px = std::max(1, pixel_size);
  if (FT_Init_FreeType(&impl->lib) != 0) {
    throw AppError(ErrorCode::kInternal, "字体引擎初始化失败");
  }
  // Checked through a non-blocking open first: FreeType's own open of a FIFO would wait
  // for a writer for ever, and a device would be read without end.
  try {
    OpenedFile opened = open_file_for_reading(platform::path_from_utf8(path), kMaxFontFileBytes);
    impl->file = std::move(opened.file);
    impl->stream.size = static_cast<unsigned long>(opened.size);
  } catch (const FileReadError& e) {
    throw AppError(ErrorCode::kInvalidInput, "无法打开字体文件：" + e.text());
  }
  impl->stream.descriptor.pointer = &impl->file;
  impl->stream.read = read_font_bytes;
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  args.stream = &impl->stream;
  if (FT_Open_Face(impl->lib, &args, FT_Long(std::max(0, index)), &impl->face) != 0) {
    impl->face = nullptr;
    throw AppError(ErrorCode::kInvalidInput, "无法打开字体文件：" + path, {},
                   "FT_Open_Face failed index=" + std::to_string(index));
  }
  if (!FT_IS_SCALABLE(impl->face)) {
    throw AppError(ErrorCode::kInvalidInput, "字体不是可缩放字体：" + path);
  }
  if (FT_Set_Pixel_Sizes(impl->face, 0, FT_UInt(impl->px)) != 0) {
    throw AppError(ErrorCode::kInvalidInput, "无法设置字号：" + path);
  }
  return FontFace(std::move(impl));
}

}  // namespace app::text_toolkit
