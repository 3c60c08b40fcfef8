// libjpeg error handling shared by the JPEG reader and writer: errors longjmp back to
// the caller's setjmp point with the library's message kept for the log.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

namespace app::image::detail {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
  bool premature_end = false;
};

// Installs the handlers on `err` and returns it for cinfo.err.
jpeg_error_mgr* install_jpeg_error(JpegError& err);

}  // namespace app::image::detail
