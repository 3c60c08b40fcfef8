// The batch text edit, second stage: the smallest change that puts new words into a
// printed line. Only the characters that differ are erased (their neighbours keep every
// pixel, anti-aliased edges included), and the new ones are cloned from glyphs harvested
// from the images, else drawn in the brand's fonts matched to the printed stroke weight,
// else in the fonts identified for the segment. A task measured on one image of a layout
// group is calibrated on each other image (ink range, colour) and applied there; every
// image gets one edited copy.
//
// Working images are colour planes of floats 0..255. Glyph boxes are rectangles with
// exclusive ends, as the segments record them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch_edit/batch_edit.h"
#include "app/brand_fonts/brand_fonts.h"
#include "app/glyph_bank/glyph_bank.h"
#include "app/text_toolkit/types.h"

namespace app::batch_edit {

using brand_fonts::BrandFace;
using brand_fonts::BrandFaces;
using glyph_bank::GlyphBank;
using glyph_bank::GlyphPair;
using text_toolkit::ColorPlane;
using text_toolkit::CoverageMap;
using text_toolkit::Mask;
using text_toolkit::Polarity;
using text_toolkit::Rgb;

inline constexpr const char* NO_ROOM_REASON = "数字位数变多，这处宽度不足";
inline constexpr const char* CALIBRATION_READ_NOTE = "目标图读取失败，按代表图坐标执行";
inline constexpr const char* OUTPUT_SUFFIX = "_改后";

// Reasons of task outcomes and of review flags, shown to the user as they are.
inline constexpr const char* NO_INK_REASON = "没找到原文字的笔画，这处没改";
inline constexpr const char* NO_BOX_REASON = "任务缺少文字位置，这处没改";
inline constexpr const char* RENDER_FAILED_REASON = "字体画不出新文字，这处没改";
inline constexpr const char* TOO_WIDE_REASON =
    "新文字整行重画会比原来宽很多，这处没改：请把框缩小到文字本身，或检查字号";
inline constexpr const char* DISABLED_REASON = "未勾选，未执行";
inline constexpr const char* NO_NEW_TEXT_REASON = "新文字为空，未执行";
inline constexpr const char* NO_FONT_REASON = "缺少字体，未执行";
inline constexpr const char* COLLISION_REVIEW = "新字和旁边保留的字挨上了";
inline constexpr const char* PARTLY_SKIPPED_REVIEW = "有一处宽度不足没改，其余已改";
inline constexpr const char* WHOLE_SEGMENT_REVIEW = "整段重画：没能只改变了的字";
inline constexpr const char* WHOLE_LINE_REVIEW = "整行重画：没能只改变了的字";
inline constexpr const char* FONT_CONFIDENCE_REVIEW = "字体识别把握不大";
inline constexpr const char* SIZE_REVIEW = "新字的高度和原来的字对不上";
// Followed by the text read and 」.
inline constexpr const char* READ_BACK_REVIEW = "读回的文字与要求不符：读到「";
inline constexpr const char* NO_READER_NOTE = "本机没有文字识别模型，改后的文字没有读回核对";
inline constexpr double LOW_FONT_CONFIDENCE = 0.5;
inline constexpr double UNPAIRED_CONFIDENCE = 0.2;
inline constexpr const char* UNPAIRED_REASON =
    "原文字没能逐字对上，字体也没认准，这处没改：请把框缩小到文字本身再试";
inline constexpr const char* REVIEW_SHEET_NAME = "改字核对";

// ---- Brand-font redraw --------------------------------------------------------

// The task's brand faces: `brand_font` absent → preset "samsung"; empty → none; an
// object → the mapping itself; any other text → that preset. Resolutions are cached per
// name for the process (a failed one as an empty mapping).
BrandFaces _brand_faces(const nlohmann::json& task);

// "digit" for digits and ".", "cjk" for CJK, "latin" for everything else.
std::string brand_class(char32_t ch);

// Measures on a coverage map (values 0..1).
double ink_stroke(const CoverageMap& alpha);  // 2 x area(> 0.3) / perimeter
double tight_fill(const CoverageMap& alpha);  // share of (> 0.35) inside its tight box
double fill_ratio(const CoverageMap& alpha);  // share of pixels above 0.5

// The map blended toward its 3 x 3 dilation (or erosion) until its stroke meets `target`.
CoverageMap _match_ink_stroke(const CoverageMap& alpha, double target);

// The widest ink the container of the glyphs (capsule, card, button) holds: their ink
// extent plus the ground of the container's own colour on both sides (40 px each at most).
int _host_ink_width(const GreyPlane& grey, const std::vector<GlyphPair>& glyphs);
// The glyphs' ink extent x0..x1 (inclusive; x1 < x0 when empty) and the columns of the
// container's ground beside it, walked out at most `max_walk` columns on each side.
struct HostGround {
  int x0 = 0, x1 = -1, left = 0, right = 0;
};
HostGround host_ground(const GreyPlane& grey, const std::vector<GlyphPair>& glyphs, int max_walk);

// The text in the face of `faces` whose stroke best matches the printed glyphs; none
// when no face renders it. `max_ink_w` <= 0 takes the host width of the glyphs;
// `chosen`, when given, receives the face drawn with (an element of `faces`).
std::optional<CoverageMap> _render_face_best(const std::vector<BrandFace>& faces,
                                             std::string_view text,
                                             const std::vector<GlyphPair>& glyphs,
                                             const GreyPlane& grey,
                                             std::optional<Polarity> polarity, int max_ink_w = 0,
                                             const BrandFace** chosen = nullptr);

// The faces a segment's characters of one class may be drawn in, for weight matching:
// its best font candidates for the class (at most 3) and every other weight of their
// families among the installed faces. Empty when the segment names no font.
std::vector<BrandFace> drawing_faces(const nlohmann::json& seg, char32_t ch);

// The face of a class whose fill ratio best matches the printed glyphs (mixed runs).
std::optional<BrandFace> _pick_brand_face(const std::vector<BrandFace>& faces,
                                          const GreyPlane& grey,
                                          const std::vector<GlyphPair>& glyphs,
                                          std::optional<Polarity> polarity);

// The new text drawn in brand faces over an already erased span (prices split into the
// integer part and the smaller decimal part); none when it cannot be drawn.
std::optional<ColorPlane> _brand_render_span(const ColorPlane& image, const GreyPlane& grey,
                                             const std::vector<GlyphPair>& span,
                                             std::string_view new_text, const Rgb& ink,
                                             std::optional<Polarity> polarity,
                                             const BrandFaces& faces);

// Erases the whole segment and lays the new text out again inside its container; none
// when the container cannot hold it.
std::optional<ColorPlane> _reflow_capsule_line(const ColorPlane& image, const GreyPlane& grey,
                                               const nlohmann::json& seg, std::string_view new_text,
                                               const Rgb& ink, std::optional<Polarity> polarity,
                                               const BrandFaces& faces);

// ---- Minimal span edits ---------------------------------------------------------

// Change window of two texts (whitespace removed): old [p, old_end), new [p, new_end).
struct ChangeWindow {
  int p = 0;
  int old_end = 0;
  int new_end = 0;
};
ChangeWindow _common_window(std::string_view old_text, std::string_view new_text);

// The glyphs of a segment or task record ([[character, [x0, y0, x1, y1]], ...]).
std::vector<GlyphPair> glyphs_of(const nlohmann::json& seg);

struct SpanMasks {
  Mask erase;
  Rect box;  // union of the erase boxes
  Mask protect;
};
// Ink around the boxes (padded by `pad`) minus the keep glyphs' own ink, which goes to
// the protection mask instead.
SpanMasks _span_erase_mask(const GreyPlane& grey, const std::vector<Rect>& boxes,
                           std::optional<Polarity> polarity, int pad = 4,
                           const std::vector<Rect>& keep = {});

// The task's glyph bank: every segment harvested with its tag "{id}#s{k}" (stored in the
// segment's `_bank_tag`), else the whole line with `original` (tag "{id}#s-1").
GlyphBank bank_for_task(const ColorPlane& rgb, const GreyPlane& grey, nlohmann::json& task);
// The same from the 8-bit image (the same samples; only each line's surroundings become floats).
GlyphBank bank_for_task(const image::Image& rgb, const GreyPlane& grey, nlohmann::json& task);

// The image with the segment's new text cloned from the bank; none when it cannot be
// (with `require_all`, when any character is missing from the bank).
std::optional<ColorPlane> _clone_segment(const ColorPlane& image, const GlyphBank& bank,
                                         const nlohmann::json& seg, std::string_view new_text,
                                         bool require_all);

struct SpanEdit {
  enum class Kind { kNone, kImage, kNoRoom } kind = Kind::kNone;
  ColorPlane image;
  bool cloned = false;
  nlohmann::json room;     // {reason, need_px, slot_px}
  std::string face;        // font drawn with (empty when every character was cloned)
  bool relaid = false;     // the rest of the segment was moved to make room
  bool collision = false;  // new ink still touches kept ink (for review)
  bool size_off = false;   // the new characters print at another height than the old ones
};
// Erases and redraws only the changed characters of one segment (members `_reflowed`
// and `_no_room` are set on it). kNone: no minimal edit is possible.
// `others`: glyph boxes of the line's other segments, whose ink is kept as printed too.
SpanEdit _apply_span_edit(const ColorPlane& image, const GreyPlane& grey, const GlyphBank& bank,
                          nlohmann::json& seg, std::string_view new_part,
                          std::optional<Polarity> polarity, bool allow_clone,
                          const BrandFaces& faces, const std::vector<Rect>& others = {});

// ---- Applying tasks -------------------------------------------------------------

// Characters of each segment's new part (whitespace pieces, else an aligned split).
std::optional<std::vector<std::string>> divide_new_text(const nlohmann::json& task);

// Ratcliff–Obershelp edit operations (no junk heuristic): {tag, i1, i2, j1, j2}, tag one
// of 'e'qual, 'r'eplace, 'd'elete, 'i'nsert.
struct EditOp {
  char tag;
  int i1, i2, j1, j2;
};
std::vector<EditOp> edit_ops(const std::u32string& a, const std::u32string& b);

// A task applied to one working image; none when nothing could be drawn. The task gets
// `cloned_segments`, `bank_chars` and `skipped` as they happen, and for the answer
// `_method` ("cloned", "drawn" or "mixed"), `_face` (font drawn with), `_why` (the reason
// in Chinese when nothing was drawn) and `_review` (doubts about what was drawn). `bank` is the
// request's bank for this task (made with bank_for_task when null).
std::optional<ColorPlane> apply_text_task(const ColorPlane& rgb, nlohmann::json& task,
                                          const GlyphBank* bank = nullptr);

// A copy of the task measured again on another image of its group.
nlohmann::json calibrate_task_for(const nlohmann::json& task, const std::string& target_path,
                                  const ProgressSink& progress = {});

// Output path of a source in a folder: "{stem}_改后{ext}" ("_改后2" when that is the
// source itself).
std::filesystem::path output_path_for(const std::string& source,
                                      const std::filesystem::path& out_dir);

// {results, output_dir, expanded, skipped_tasks, needs_review, review_sheet, read_back}.
// Every result of a file lists the outcome of each of its tasks ({id, outcome "changed" /
// "skipped" / "failed", reason, method, face, read_back {text, confidence, same}});
// tasks that run on no file are in `skipped_tasks` with their reason; `needs_review`
// names the edits whose own checks doubt them (a changed line that reads back other than
// the new text among them); `review_sheet` is the contact sheet of before/after crops
// written beside the outputs (empty when nothing changed); `read_back` {checked,
// differing, note} counts the lines read back, its note saying when no reader is
// installed. Files are edited in parallel; `out_dir` empty takes the default folder.
// Never throws for one bad file.
nlohmann::json apply_tasks(const nlohmann::json& tasks, const ProgressSink& progress = {},
                           const std::filesystem::path& out_dir = {},
                           const GlyphBank* shared_bank = nullptr);  // for every task when set

// Base64 PNG of the edited surroundings of one task (ink box padded by 24), or none.
std::optional<std::string> preview_task(const nlohmann::json& task);

}  // namespace app::batch_edit
