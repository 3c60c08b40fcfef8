// Weight ranks from style names and Chinese display names of families.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "app/font_match/font_match.h"

namespace app::font_match {
namespace {

// In table order: among contained words of equal length the first wins.
constexpr std::pair<const char*, int> kWeights[] = {
    {"thin", 100},      {"ultralight", 150}, {"extralight", 200}, {"light", 300},
    {"demibold", 600},  {"regular", 400},    {"normal", 400},     {"book", 400},
    {"medium", 500},    {"black", 900},      {"semibold", 600},   {"bold", 700},
    {"extrabold", 800}, {"ultrabold", 800},  {"heavy", 900}};

// The first key contained in the family wins, even where a later one is more specific.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"PingFang", "苹方"},
    {"Songti", "宋体"},
    {"STSong", "华文宋体"},
    {"STHeiti", "华文黑体"},
    {"Heiti", "黑体"},
    {"Hiragino Sans GB", "冬青黑体"},
    {"Hiragino Sans", "冬青黑体"},
    {"Yuanti", "圆体"},
    {"Kaiti", "楷体"},
    {"Lantinghei", "兰亭黑"},
    {"Weibei", "魏碑"},
    {"Wawati", "娃娃体"},
    {"Xingkai", "行楷"},
    {"Baoli", "报隶"},
    {"Hannotate", "手札体"},
    {"Hanzipen", "翩翩体"},
    {"Libian", "隶变"},
    {"LiSong", "隶书"},
    {"Noto Sans CJK", "思源黑体"},
    {"Noto Serif CJK", "思源宋体"},
    {"Source Han Sans", "思源黑体"},
    {"Source Han Serif", "思源宋体"},
    {"Alibaba PuHuiTi", "阿里巴巴普惠体"},
    {"HarmonyOS Sans", "鸿蒙字体"},
    {"Microsoft YaHei", "微软雅黑"},
    {"SimSun", "宋体"},
    {"SimHei", "黑体"},
    {"DengXian", "等线"},
    {"FZLanTingHei", "方正兰亭黑"},
    {"FZ", "方正"},
    {"SmileySans", "得意黑"},
    {"Smiley Sans", "得意黑"},
    {"MiSans", "小米字体"},
    {"OPPOSans", "OPPO字体"},
    {"HarmonyOS", "鸿蒙"},
    {"SamsungSharpSans", "三星锐黑"},
    {"SamsungOne", "三星正黑"},
    {"Samsung", "三星"},
    {"JINGDONGLangZhengTi2", "京东朗正体 2.0"},
    {"JINGDONGLangZhengTi", "京东朗正体"},
    {"JDLangZhengTi", "京东朗正体"},
    {"JDZhengHei", "京东正黑"},
    {"JingDong", "京东"},
};

std::string squeezed_lower(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (!std::isspace(c)) out += char(std::tolower(c));
  }
  return out;
}

}  // namespace

int weight_rank(std::string_view style) {
  std::string letters;
  for (unsigned char c : style) {
    if (std::isalpha(c)) letters += char(std::tolower(c));
  }
  if (letters.empty()) return 400;
  int best = 400;
  size_t best_len = 0;
  for (const auto& [word, rank] : kWeights) {
    const std::string_view w(word);
    if (letters == w) return rank;
    if (w.size() > best_len && letters.find(w) != std::string::npos) {
      best = rank;
      best_len = w.size();
    }
  }
  return best;
}

std::string cjk_alias(std::string_view family) {
  const std::string key = squeezed_lower(family);
  for (const auto& [name, alias] : kAliases) {
    if (key.find(squeezed_lower(name)) != std::string::npos) return alias;
  }
  return "";
}

void self_check() {
  if (weight_rank("SemiBold Italic") != 600 || cjk_alias("FZLanTingHei-B") != "兰亭黑") {
    throw std::runtime_error("字体名称表异常");
  }
  const std::optional<std::vector<float>> fp = fingerprint(text_toolkit::CoverageMap(10, 20, 0.5f));
  if (!fp || fp->size() != size_t(GRID) * GRID || (*fp)[GRID + 4] != 1.f ||
      (*fp)[GRID + 3] != 0.f) {
    throw std::runtime_error("字形指纹计算异常");
  }
}

}  // namespace app::font_match
