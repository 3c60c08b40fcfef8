// Edits from one sentence: the representative of each layout group is shown to a
// vision-language model with every detected text block boxed and numbered in red, and
// the model answers once which blocks the sentence wants changed, what they say and what
// they should say. The hit blocks become enabled tasks, measured with their text; their
// glyphs go into one bank shared by the whole call (a character missing in one image can
// be cloned from another), and the tasks are applied over their groups.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch_edit/batch_edit.h"

namespace app::batch_edit {

inline constexpr const char* LOCATE_PROMPT =
    "你是电商图片改字助手。用户会给你一张图，图上**已用红框和红底序号**"
    "标出了所有候选文字块，另外给你"
    "一句修改要求。\n"
    "请找出要求里提到、需要修改的那些块，并给出该块**现在的完整原文**和**改成什么**。\n"
    "输出 JSON 数组，每个元素：{\"i\":候选块序号, \"original\":\"该块现在的完整原文\", "
    "\"new\":\"改成什么\"}。\n"
    "序号必须来自图上红底数字。原文要一字不差照抄图上的内容（含数字、符号、单位）。\n"
    "只输出 JSON，不要任何解释。如果没有任何块需要改，输出 []。";
inline constexpr double OVERLAY_SCALE = 1.6;

// A block the sentence wants changed: its position in the detection list (from 0), its
// rectangle, and the current and new wording (trimmed).
struct LocatedHit {
  int index = 0;
  Rect bbox;
  std::string original;
  std::string new_text;
};

// Waits between attempts of the model question; the default sleeps.
using Pause = std::function<void(double seconds)>;

// The image enlarged by `scale` with each block outlined in red and tagged with its
// number (from 1, in detection order); the tag goes inside the box when the box touches
// the top edge.
image::Image _overlay_blocks(const image::Image& rgb, const std::vector<TextBlock>& blocks,
                             double scale = OVERLAY_SCALE);

// Hits of a model answer: the array between the first "[" and the last "]" (prose and
// code fences around it are ignored); numbers outside the blocks are dropped, and a
// block named twice keeps its first place, taking a later non-empty new wording.
std::vector<LocatedHit> parse_locate_answer(std::string_view answer,
                                            const std::vector<TextBlock>& blocks);

// Asks the model which blocks `instruction` means; up to three asks while it finds none
// (pauses of 1.2 and 2.4 seconds). Throws AppError when no model can be chosen, and the
// chat client's errors unretried.
std::vector<LocatedHit> locate_by_instruction(const image::Image& rgb,
                                              const std::vector<TextBlock>& blocks,
                                              std::string_view instruction,
                                              const std::optional<std::string>& model_id,
                                              const ProgressSink& progress = {},
                                              const Pause& pause = {});

// The whole flow: {images, outputs, total_changes, output_dir, instruction, errors}.
// `grouped` false changes only the representatives; `out_dir` empty takes the default
// folder; `font_pick` is used when it is an object. Never throws for one bad file.
nlohmann::json instruction_edit(const std::vector<std::string>& paths, std::string_view instruction,
                                const std::optional<std::string>& model_id, bool grouped = true,
                                const ProgressSink& progress = {},
                                const std::filesystem::path& out_dir = {},
                                const nlohmann::json& font_pick = nullptr, const Pause& pause = {});

}  // namespace app::batch_edit
