#include "oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/common/fs.h"

namespace imagetest {

using app::image::Image;
using app::image::Plane;

std::string pil_mode(const Image& img) {
  return img.channels == 1 ? "L" : img.channels == 3 ? "RGB" : "RGBA";
}

std::string Oracle::file(size_t i, const std::string& key) const {
  return dir_.path() + "/" + std::to_string(i) + "." + key;
}

size_t Oracle::add(nlohmann::json job, const std::vector<const Image*>& inputs) {
  const size_t i = jobs_.size();
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string key = k == 0 ? "in" : "in" + std::to_string(k + 1);
    const Image& img = *inputs[k];
    std::ofstream(file(i, key), std::ios::binary)
        .write(reinterpret_cast<const char*>(img.pixels.data()),
               std::streamsize(img.pixels.size()));
    job[key] = file(i, key);
    job[key + "_w"] = img.width;
    job[key + "_h"] = img.height;
    if (!job.contains(key + "_mode")) job[key + "_mode"] = pil_mode(img);
  }
  job["out"] = file(i, "out");
  jobs_.push_back(job);
  return i;
}

size_t Oracle::add(nlohmann::json job, const Plane& input) {
  const size_t i = jobs_.size();
  std::ofstream(file(i, "in"), std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data.data()),
             std::streamsize(input.data.size() * sizeof(float)));
  job["in"] = file(i, "in");
  job["in_w"] = input.width;
  job["in_h"] = input.height;
  job["in_mode"] = "F";
  job["out"] = file(i, "out");
  jobs_.push_back(job);
  return i;
}

size_t Oracle::add_file(nlohmann::json job, const std::string& bytes) {
  const size_t i = jobs_.size();
  std::ofstream(file(i, "in"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  job["in"] = file(i, "in");
  job["out"] = file(i, "out");
  jobs_.push_back(job);
  return i;
}

void Oracle::run() {
  const std::string jobs = dir_.path() + "/jobs.json";
  std::ofstream(jobs) << jobs_.dump();
  const std::string cmd = "/usr/bin/python3 " APP_SOURCE_DIR "/tests/app/image/pil_oracle.py " +
                          jobs + " 2>" + dir_.path() + "/stderr";
  const int rc = std::system(cmd.c_str());
  std::string err;
  try {
    err = app::read_file_bytes(dir_.path() + "/stderr");
  } catch (...) {
  }
  ASSERT_EQ(rc, 0) << err;
}

Image Oracle::image(size_t i) const {
  std::istringstream size(app::read_file_bytes(file(i, "out") + ".size"));
  int w = 0, h = 0;
  std::string mode;
  size >> w >> h >> mode;
  const int c = mode == "L" ? 1 : mode == "RGB" ? 3 : 4;
  Image img(w, h, c);
  const std::string bytes = app::read_file_bytes(file(i, "out"));
  if (bytes.size() == img.pixels.size()) std::copy(bytes.begin(), bytes.end(), img.pixels.begin());
  return img;
}

Plane Oracle::plane(size_t i) const {
  std::istringstream size(app::read_file_bytes(file(i, "out") + ".size"));
  int w = 0, h = 0;
  size >> w >> h;
  Plane p(w, h);
  const std::string bytes = app::read_file_bytes(file(i, "out"));
  if (bytes.size() == p.data.size() * sizeof(float))
    std::memcpy(p.data.data(), bytes.data(), bytes.size());
  return p;
}

std::string Oracle::saved_file(size_t i) const {
  return app::read_file_bytes(file(i, "out") + ".file");
}

int max_abs_diff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
  int m = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) m = std::max(m, std::abs(a.pixels[i] - b.pixels[i]));
  return m;
}

double max_abs_diff(const Plane& a, const Plane& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  double m = 0;
  for (size_t i = 0; i < a.data.size(); ++i)
    m = std::max(m, double(std::fabs(a.data[i] - b.data[i])));
  return m;
}

Image test_image(int w, int h, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  Image img(w, h, channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Left half noise, right half smooth gradients with a hard vertical edge.
        int v = x < w / 2 ? int(rng() % 256) : (x * 255 / w + y * 97 / h + c * 40) % 256;
        if (x == w * 3 / 4) v = 255 - v;
        img.at(x, y, c) = uint8_t(v);
      }
    }
  }
  return img;
}

Plane test_plane(int w, int h, unsigned seed) {
  const Image g = test_image(w, h, 1, seed);
  Plane p(w, h);
  for (size_t i = 0; i < p.data.size(); ++i) p.data[i] = float(g.pixels[i]) * 0.75f + 0.125f;
  return p;
}

}  // namespace imagetest
