// The batch text edit, first stage: images sorted into layout groups, text blocks found
// and measured (ink box, ink colour, polarity, size, font candidates once the text is
// known), one edit task per block, texts read by a vision-language model, and the line
// measured again with its text into segments (one font, size and ink per run).
// Task records are JSON objects: the front end shows and edits them and sends them back.
// Every call runs on its caller's thread and shares nothing with other calls; images are
// decoded for one call only. Batches never fail on one bad file: it is left out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/glyph_bank/glyph_bank.h"
#include "app/glyph_bank/glyph_slicing.h"
#include "app/image/image.h"
#include "app/text_toolkit/detection.h"
#include "app/text_toolkit/types.h"

namespace app::batch_edit {

using glyph_bank::_align_glyphs;
using glyph_bank::_clean_glyphs;
using glyph_bank::_merge_until;
using glyph_bank::_pad_rect;
using glyph_bank::_split_glyphs_in_box;
using text_toolkit::GreyPlane;
using text_toolkit::Rect;
using text_toolkit::TextBlock;

// One line of text for the user; optional. Exceptions it raises are swallowed, and it
// may be called from several threads (calls are serialised).
using ProgressSink = std::function<void(const std::string&)>;

inline constexpr const char* UNREADABLE_REASON = "图片读取失败（文件损坏或格式不支持）";
inline constexpr const char* NO_FONT_NOTE = "未识别字体：缺少原文，填了原文后可重新识别";
inline constexpr const char* MANY_LINES_NOTE =
    "未识别字体：这个框里不止一行字，请把框缩小到要改的那一行";
inline constexpr double GROUP_DISTANCE_LIMIT = 0.012;
inline constexpr int VLM_BATCH = 8;
inline constexpr const char* VLM_PROMPT =
    "你是电商图片处理助手。给你若干张从图上裁下来的文字小图，请逐张读出上面的文字，并判断它属于哪一"
    "类。"
    "只输出 JSON 数组，每个元素 "
    "{\"i\":序号,\"text\":\"文字\",\"kind\":\"price|title|spec|note|other\"}，不要输出任何解释。"
    "读不出来的就 text 填空字符串。";

// 32 x 32 gradient magnitudes in [0, 1] of the image's grey, resized bilinearly.
image::Plane layout_fingerprint(const image::Image& img);

// Layout groups [{id, size, files, names, label}] of the readable images, in input order.
nlohmann::json group_images(const std::vector<std::string>& paths,
                            const ProgressSink& progress = {});

// {bbox, ink_bbox, ink, polarity, glyph_count, fonts, size, text, confidence, note}.
nlohmann::json analyze_block(const GreyPlane& grey, const image::Image& rgb, const TextBlock& block,
                             std::string_view known_text, const ProgressSink& progress = {});

// {groups, tasks, vlm_used, errors}; `errors` holds {file, file_name, error} for every
// file that could not be read or analysed. `regions`: null or [{id, file?, rect}]. Per layout
// (`grouped` or regions given) each group's first image is scanned, plus any image that regions
// name by path; their tasks apply to the group's other files.
nlohmann::json scan_images(const std::vector<std::string>& paths, const nlohmann::json& regions,
                           bool use_vlm, const std::optional<std::string>& model_id, bool grouped,
                           const ProgressSink& progress = {});

// Fills `original` and `kind` of the tasks whose `original` is empty, 8 crops per model
// request. Throws AppError only when no model can be chosen; a failing request ends the
// reading with a progress line and keeps what earlier batches read.
void fill_texts_with_vlm(nlohmann::json& tasks, const std::optional<std::string>& model_id,
                         const ProgressSink& progress = {});

// The registry entry the reading uses: throws AppError "未找到模型注册表
// ~/.ombrix/models.json" or "没有可用模型".
nlohmann::json choose_vision_entry(const std::optional<std::string>& model_id);

// One chat request to a registry entry; the answer text. Throws the chat client's errors.
std::string _vlm_chat(const nlohmann::json& entry, const nlohmann::json& messages,
                      double timeout = 90, int max_tokens = 2048);

// The parsed reading of one batch: (position from 1, text, stored kind).
struct VlmReading {
  int i = 0;
  std::string text;
  std::string kind;
};
std::vector<VlmReading> parse_vlm_answer(std::string_view answer);
std::string kind_label(std::string_view model_kind);

// "batch-edit-output" in the application-data directory, created when missing.
std::filesystem::path output_dir();

// The task measured again with `text` (segments, glyphs, fonts, size, ink); the task
// unchanged when its image cannot be opened.
nlohmann::json reanalyze_with_text(nlohmann::json task, std::string_view text,
                                   const ProgressSink& progress = {});

// Segments of a line from its characters paired with glyph boxes; empty on any failure.
nlohmann::json analyze_segments(const GreyPlane& grey, const image::Image& rgb,
                                std::string_view text,
                                const std::vector<glyph_bank::GlyphPair>& pairs,
                                std::optional<text_toolkit::Polarity> polarity,
                                const ProgressSink& progress = {});

// The block narrowed vertically to its densest text line, full width kept; none for a
// band lower than 9 rows or no ink.
std::optional<Rect> _tighten_to_text_line(const GreyPlane& grey, const Rect& bbox);

// A manual font pick {cjk?, latin?: {path, index, label, size?}, force} written into the
// task and all its segments.
nlohmann::json apply_font_pick(nlohmann::json task, const nlohmann::json& pick);
// The pick applied to every task object without `font_locked`; the number changed.
int apply_font_pick_all(nlohmann::json& tasks, const nlohmann::json& pick);

// Font path and face index of one character of a segment (or of a task).
std::string segment_font(const nlohmann::json& seg, char32_t ch);
int segment_index(const nlohmann::json& seg, char32_t ch);

// Alpha image of new text in the segment's fonts at its fitted size, or none.
std::optional<text_toolkit::CoverageMap> render_segment(std::string_view new_text,
                                                        const nlohmann::json& seg);
std::optional<text_toolkit::CoverageMap> render_new_text(std::string_view text,
                                                         const std::string& font_path, double size,
                                                         int index = 0);
// The size scaled so the text's main class prints at its measured glyph height.
double _fit_size_to_segment(const nlohmann::json& seg, std::string_view text, double size);

// The glyph bank shared by a batch: every located line of the tasks whose text is known
// (each segment of a measured task, else the task's ink box with its `original`) is
// harvested with the task's polarity, the image as source and "{task id}#{segment}" as
// tag. Each image is decoded once; unreadable images add nothing.
glyph_bank::GlyphBank build_glyph_bank(const nlohmann::json& tasks,
                                       const ProgressSink& progress = {});

// JSON form of rectangles: [x0, y0, x1, y1]; none for anything else.
nlohmann::json rect_json(const Rect& r);
std::optional<Rect> rect_from_json(const nlohmann::json& v);

}  // namespace app::batch_edit
