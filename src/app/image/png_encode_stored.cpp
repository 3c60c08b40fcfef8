// PNG at zlib level 0 written on several threads: the rows go out unfiltered in stored
// deflate blocks, so each band of rows becomes its own IDAT chunk (its CRC computed by
// its thread) and only the Adler-32 checksums of the bands are combined at the end.
// The file decodes exactly like libpng's level-0 output; only the chunking differs.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

constexpr size_t kMaxStored = 65535;  // bytes in one stored deflate block
// IDAT chunks stay well below the format's 2^31 - 1 byte limit.
constexpr uint64_t kMaxChunkRaw = uint64_t(1) << 30;

void put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

struct Band {
  int row_begin = 0, row_end = 0;
  uint64_t raw = 0;     // filter bytes + pixel bytes of its rows
  size_t offset = 0;    // where its IDAT chunk starts in the output
  size_t data_len = 0;  // length of the chunk's data
  uLong adler = 1;
};

// Writes one band's IDAT chunk: optional zlib header, its stored blocks (the last one
// of the image marked final), then the chunk CRC.
void write_band(const Image& img, Band& b, bool first, bool last, char* out) {
  const size_t row_bytes = size_t(img.width) * img.channels;
  put32(out + b.offset, uint32_t(b.data_len));
  char* type = out + b.offset + 4;
  std::memcpy(type, "IDAT", 4);
  char* p = type + 4;
  if (first) {
    *p++ = 0x78;  // deflate, 32 KiB window, no preset dictionary, level "fastest"
    *p++ = 0x01;
  }
  uint64_t left = b.raw;  // raw bytes not yet placed in a block
  size_t in_block = 0;    // room left in the current block
  uLong adler = adler32(0, nullptr, 0);
  auto emit = [&](const char* src, size_t n) {
    while (n > 0) {
      if (in_block == 0) {
        const size_t len = size_t(std::min<uint64_t>(left, kMaxStored));
        *p++ = char(last && left == len ? 1 : 0);
        p[0] = char(len & 0xFF);
        p[1] = char(len >> 8);
        p[2] = char(~len & 0xFF);
        p[3] = char((~len >> 8) & 0xFF);
        p += 4;
        in_block = len;
      }
      const size_t take = std::min(n, in_block);
      std::memcpy(p, src, take);
      p += take;
      src += take;
      n -= take;
      in_block -= take;
      left -= take;
    }
  };
  const char filter = 0;
  for (int y = b.row_begin; y < b.row_end; ++y) {
    const char* row = reinterpret_cast<const char*>(img.row(y));
    emit(&filter, 1);
    emit(row, row_bytes);
    adler = adler32(adler, reinterpret_cast<const Bytef*>(&filter), 1);
    adler = adler32_z(adler, reinterpret_cast<const Bytef*>(row), row_bytes);
  }
  b.adler = adler;
  const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(type), 4 + b.data_len);
  put32(p, uint32_t(crc));
}

void write_chunk(std::string& out, const char* type, const std::string& data) {
  char head[8];
  put32(head, uint32_t(data.size()));
  std::memcpy(head + 4, type, 4);
  out.append(head, 8);
  out += data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  char tail[4];
  put32(tail, uint32_t(crc));
  out.append(tail, 4);
}

}  // namespace

std::string encode_png_stored(const Image& img, int threads) {
  const size_t row_raw = 1 + size_t(img.width) * img.channels;
  const uint64_t total_raw = uint64_t(row_raw) * img.height;
  int bands = std::clamp(threads, 1, img.height);
  bands = std::max<int>(bands, int(std::min<uint64_t>(img.height, total_raw / kMaxChunkRaw + 1)));

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr(13, '\0');
  put32(ihdr.data(), uint32_t(img.width));
  put32(ihdr.data() + 4, uint32_t(img.height));
  ihdr[8] = 8;
  ihdr[9] = char(img.channels == 1 ? 0 : img.channels == 3 ? 2 : 6);
  write_chunk(out, "IHDR", ihdr);

  std::vector<Band> parts(static_cast<size_t>(bands));
  size_t offset = out.size();
  for (int i = 0; i < bands; ++i) {
    Band& b = parts[size_t(i)];
    b.row_begin = int(int64_t(img.height) * i / bands);
    b.row_end = int(int64_t(img.height) * (i + 1) / bands);
    b.raw = uint64_t(row_raw) * (b.row_end - b.row_begin);
    const uint64_t blocks = (b.raw + kMaxStored - 1) / kMaxStored;
    b.data_len = size_t(b.raw + 5 * blocks + (i == 0 ? 2 : 0));
    b.offset = offset;
    offset += 12 + b.data_len;
  }
  const size_t idat_end = offset;
  out.reserve(idat_end + 2 * 12 + 4);  // room for the trailer chunks: no copy of the whole
  out.resize(idat_end);
  std::vector<std::thread> workers;
  for (int i = 1; i < bands; ++i) {
    workers.emplace_back(write_band, std::cref(img), std::ref(parts[size_t(i)]), false,
                         i == bands - 1, out.data());
  }
  write_band(img, parts[0], true, bands == 1, out.data());
  for (auto& t : workers) t.join();

  uLong adler = parts[0].adler;
  for (int i = 1; i < bands; ++i) {
    adler = adler32_combine(adler, parts[size_t(i)].adler, z_off_t(parts[size_t(i)].raw));
  }
  std::string trailer(4, '\0');
  put32(trailer.data(), uint32_t(adler));
  write_chunk(out, "IDAT", trailer);
  write_chunk(out, "IEND", std::string());
  return out;
}

}  // namespace app::image::detail
