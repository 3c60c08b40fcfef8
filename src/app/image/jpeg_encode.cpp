// JPEG writer on libjpeg-turbo: grey or RGB (alpha dropped), quality and progressive.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/image/detail/check.h"
#include "app/image/detail/codec.h"
#include "app/image/detail/jpeg_error.h"

namespace app::image {

std::string encode_jpeg(const Image& img, const JpegOptions& options) {
  detail::require(!img.empty(), "encode_jpeg: empty image");
  struct State {
    jpeg_compress_struct cinfo;
    detail::JpegError err;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ~State() {
      jpeg_destroy_compress(&cinfo);
      std::free(out);
    }
  } s;
  std::memset(&s.cinfo, 0, sizeof(s.cinfo));
  std::vector<uint8_t> line;
  if (setjmp(s.err.jump)) detail::fail_encode(Format::kJpeg, s.err.message);
  s.cinfo.err = detail::install_jpeg_error(s.err);
  jpeg_create_compress(&s.cinfo);
  jpeg_mem_dest(&s.cinfo, &s.out, &s.size);
  const bool grey = img.channels == 1;
  s.cinfo.image_width = JDIMENSION(img.width);
  s.cinfo.image_height = JDIMENSION(img.height);
  s.cinfo.input_components = grey ? 1 : 3;
  s.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo,
                   options.quality < 1     ? 1
                   : options.quality > 100 ? 100
                                           : options.quality,
                   TRUE);
  if (options.full_chroma && !grey) {
    s.cinfo.comp_info[0].h_samp_factor = 1;
    s.cinfo.comp_info[0].v_samp_factor = 1;
  }
  if (options.progressive) jpeg_simple_progression(&s.cinfo);
  jpeg_start_compress(&s.cinfo, TRUE);
  if (img.channels == 4) line.resize(size_t(img.width) * 3);
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    const uint8_t* src = img.row(int(s.cinfo.next_scanline));
    if (img.channels == 4) {
      for (int x = 0; x < img.width; ++x) std::memcpy(&line[size_t(x) * 3], src + size_t(x) * 4, 3);
      src = line.data();
    }
    JSAMPROW row = const_cast<JSAMPROW>(src);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  jpeg_finish_compress(&s.cinfo);
  return std::string(reinterpret_cast<const char*>(s.out), s.size);
}

}  // namespace app::image
