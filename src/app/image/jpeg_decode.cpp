// JPEG reader on libjpeg-turbo: grey stays grey, YCbCr becomes RGB, CMYK and YCCK (Adobe
// files store them inverted) become RGB. A file that ends before its last scan is refused
// rather than returned with grey filler, whether it just stops or is closed with a marker.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <cstring>

#include "app/image/detail/codec.h"
#include "app/image/detail/jpeg_error.h"
#include "app/image/detail/pixel_math.h"

namespace app::image::detail {
namespace {

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void emit_message(j_common_ptr cinfo, int level) {
  // Level -1 is a warning about corrupt data. Fatal here: the data ending early, and the
  // entropy-coded data of a scan running into a marker (a file cut short and closed with
  // an end-of-image marker), both of which libjpeg would pad with grey.
  if (level == -1 &&
      (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    reinterpret_cast<JpegError*>(cinfo->err)->premature_end = true;
  }
}

struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegRead() { std::memset(&cinfo, 0, sizeof(cinfo)); }
  ~JpegRead() { jpeg_destroy_decompress(&cinfo); }
};

void start(JpegRead& s, std::string_view bytes) {
  s.cinfo.err = install_jpeg_error(s.err);
  jpeg_create_decompress(&s.cinfo);
  jpeg_mem_src(&s.cinfo, ubytes(bytes), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s.cinfo, TRUE);
}

}  // namespace

jpeg_error_mgr* install_jpeg_error(JpegError& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = error_exit;
  err.mgr.emit_message = emit_message;
  err.mgr.output_message = [](j_common_ptr) {};
  return &err.mgr;
}

Image decode_jpeg(std::string_view bytes, int64_t max_pixels) {
  JpegRead s;
  Image img;
  if (setjmp(s.err.jump)) fail_damaged(Format::kJpeg, s.err.message);
  start(s, bytes);
  check_dimensions(Format::kJpeg, s.cinfo.image_width, s.cinfo.image_height, max_pixels);
  const J_COLOR_SPACE in = s.cinfo.jpeg_color_space;
  const bool cmyk = in == JCS_CMYK || in == JCS_YCCK;
  s.cinfo.out_color_space = in == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s.cinfo);
  const int w = int(s.cinfo.output_width);
  const int h = int(s.cinfo.output_height);
  img = Image(w, h, cmyk ? 3 : s.cinfo.output_components, Uninitialized{});
  if (cmyk) {
    // Adobe writers store CMYK inverted, so the samples are already 255 - ink.
    const bool inverted = s.cinfo.saw_Adobe_marker;
    std::vector<uint8_t> line(size_t(w) * 4);
    JSAMPROW row = line.data();
    for (int y = 0; y < h; ++y) {
      jpeg_read_scanlines(&s.cinfo, &row, 1);
      uint8_t* d = img.row(y);
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &line[size_t(x) * 4];
        const uint32_t k = inverted ? p[3] : 255 - p[3];
        for (int c = 0; c < 3; ++c) {
          const uint32_t v = inverted ? p[c] : 255 - p[c];
          d[x * 3 + c] = uint8_t(div255(v * k));
        }
      }
    }
  } else {
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
      JSAMPROW row = img.row(int(s.cinfo.output_scanline));
      jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
  }
  if (s.err.premature_end) fail_damaged(Format::kJpeg, "premature end of data");
  jpeg_finish_decompress(&s.cinfo);
  if (s.err.premature_end) fail_damaged(Format::kJpeg, "premature end of data");
  return img;
}

ImageInfo probe_jpeg(std::string_view bytes) {
  JpegRead s;
  if (setjmp(s.err.jump)) fail_damaged(Format::kJpeg, s.err.message);
  start(s, bytes);
  ImageInfo info;
  info.width = int(s.cinfo.image_width);
  info.height = int(s.cinfo.image_height);
  return info;
}

}  // namespace app::image::detail
