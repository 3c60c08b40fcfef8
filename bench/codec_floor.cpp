#include "codec_floor.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

struct JpegFail {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

struct PngSource {
  std::string_view bytes;
  size_t pos = 0;
};

}  // namespace

uint8_t* CodecFloor::size_for(int w, int h, int c) {
  width_ = w;
  height_ = h;
  channels_ = c;
  const size_t n = size_t(w) * h * c;
  // Grows only: a smaller picture reuses the front of the buffer, as a kept buffer would.
  if (pixels_.size() < n) pixels_.resize(n);
  rows_.resize(size_t(h));
  for (int y = 0; y < h; ++y) rows_[size_t(y)] = pixels_.data() + size_t(y) * w * c;
  return pixels_.data();
}

void CodecFloor::decode(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decode_jpeg(bytes);
  if (bytes.size() >= 8 && png_sig_cmp(b, 0, 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
    return decode_webp(bytes);
  throw std::runtime_error("codec floor: not a JPEG, PNG or WebP file");
}

void CodecFloor::read_and_decode(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("codec floor: cannot open " + path);
  file_.resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(file_.data(), std::streamsize(file_.size()));
  decode(file_);
}

void CodecFloor::decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegFail fail;
  cinfo.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegFail*>(c->err)->jump, 1);
  };
  if (setjmp(fail.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error("codec floor: damaged JPEG");
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  size_for(int(cinfo.output_width), int(cinfo.output_height), cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, rows_.data() + cinfo.output_scanline,
                        cinfo.output_height - cinfo.output_scanline);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

void CodecFloor::decode_png(std::string_view bytes) {
  PngSource src{bytes};
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    throw std::runtime_error("codec floor: damaged PNG");
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
    if (n > s->bytes.size() - s->pos) png_error(p, "end of file");
    std::memcpy(out, s->bytes.data() + s->pos, n);
    s->pos += n;
  });
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  size_for(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)),
           png_get_channels(png, info));
  png_read_image(png, rows_.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

void CodecFloor::decode_webp(std::string_view bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b, bytes.size(), &f) != VP8_STATUS_OK)
    throw std::runtime_error("codec floor: damaged WebP");
  const int c = f.has_alpha ? 4 : 3;
  uint8_t* out = size_for(f.width, f.height, c);
  const size_t n = size_t(f.width) * f.height * c;
  const uint8_t* ok = c == 4 ? WebPDecodeRGBAInto(b, bytes.size(), out, n, f.width * 4)
                             : WebPDecodeRGBInto(b, bytes.size(), out, n, f.width * 3);
  if (!ok) throw std::runtime_error("codec floor: damaged WebP");
}

}  // namespace bench
