// The floor every decode of ours is measured against: the codec library itself
// (libjpeg-turbo, libpng, libwebp) called directly, decoding into a buffer that is kept
// and reused from call to call, so no allocation, zero fill or page fault is counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class CodecFloor {
 public:
  // Decodes a JPEG, PNG or WebP file's bytes to 8-bit grey, RGB or RGBA samples in
  // pixels(). Throws std::runtime_error for another format or a damaged file.
  void decode(std::string_view bytes);
  // Reads the file into a reused buffer, then decodes it.
  void read_and_decode(const std::string& path);

  const std::vector<uint8_t>& pixels() const { return pixels_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }

 private:
  void decode_jpeg(std::string_view bytes);
  void decode_png(std::string_view bytes);
  void decode_webp(std::string_view bytes);
  uint8_t* size_for(int w, int h, int c);

  std::vector<uint8_t> pixels_;
  std::vector<uint8_t*> rows_;
  std::string file_;
  int width_ = 0, height_ = 0, channels_ = 0;
};

}  // namespace bench
