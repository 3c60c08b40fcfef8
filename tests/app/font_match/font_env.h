// A font folder and an application-data directory of a test's own, named through the
// environment that font_match reads (ZELVOR_FONT_DIRS, ZELVOR_APP_DATA_DIR).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace app::font_match::testing {

inline const std::string kFontRoot = "/usr/share/fonts/";
inline const std::string kNotoSans = kFontRoot + "opentype/noto/NotoSansCJK-Regular.ttc";
inline const std::string kNotoSansBold = kFontRoot + "opentype/noto/NotoSansCJK-Bold.ttc";
inline const std::string kNotoSerif = kFontRoot + "opentype/noto/NotoSerifCJK-Regular.ttc";
inline const std::string kZenHei = kFontRoot + "truetype/wqy/wqy-zenhei.ttc";
inline const std::string kDejaVu = kFontRoot + "truetype/dejavu/DejaVuSans.ttf";
inline const std::string kLiberationSerif =
    kFontRoot + "truetype/liberation2/LiberationSerif-Regular.ttf";

class FontEnv {
 public:
  FontEnv() : fonts_(root_.path() + "/fonts"), data_(root_.path() + "/data") {
    std::filesystem::create_directories(fonts_);
    set("ZELVOR_FONT_DIRS", fonts_.string(), saved_dirs_);
    set("ZELVOR_APP_DATA_DIR", data_.string(), saved_data_);
  }
  ~FontEnv() {
    restore("ZELVOR_FONT_DIRS", saved_dirs_);
    restore("ZELVOR_APP_DATA_DIR", saved_data_);
  }

  // Links a system font into the folder (under `name` when given) and returns its path.
  std::string link(const std::string& font, const std::string& name = "") {
    const std::filesystem::path to =
        fonts_ / (name.empty() ? std::filesystem::path(font).filename().string() : name);
    std::filesystem::create_symlink(font, to);
    return to.string();
  }
  // Copies a font (or any file) into the folder, replacing what is there.
  std::string copy(const std::string& from, const std::string& name) {
    const std::filesystem::path to = fonts_ / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to.string();
  }
  const std::filesystem::path& fonts() const { return fonts_; }
  const std::filesystem::path& data() const { return data_; }

 private:
  static void set(const char* name, const std::string& value, std::string& saved) {
    const char* old = std::getenv(name);
    saved = old ? old : "\x01";
    setenv(name, value.c_str(), 1);
  }
  static void restore(const char* name, const std::string& saved) {
    if (saved == "\x01") {
      unsetenv(name);
    } else {
      setenv(name, saved.c_str(), 1);
    }
  }

  testsupport::TempDir root_;
  std::filesystem::path fonts_, data_;
  std::string saved_dirs_, saved_data_;
};

}  // namespace app::font_match::testing
