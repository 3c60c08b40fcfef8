// Cards drawn by the corpus generator from a description, with their truth, and the
// text-toolkit tool run on them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace text_net_test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  nlohmann::json answer;  // the parsed standard output (null when it is not JSON)
};
ToolRun run_tool(std::vector<std::string> args, std::map<std::string, std::string> env = {});

// One line of a card description: `segments` [{text, font, size, colour}] set from
// (x, baseline), or centred on cx when `centre`.
nlohmann::json line(int id, const std::string& text, const std::string& font, int size,
                    std::vector<int> colour, double x, double baseline, bool centre = false);

// Draws `desc` (the generator's card description) into `dir`; the truth it writes.
nlohmann::json draw_card(const std::string& dir, const nlohmann::json& desc);

// A white card of w x h holding `lines`.
nlohmann::json plain_card(const std::string& name, int w, int h, const nlohmann::json& lines,
                          std::vector<int> ground = {255, 255, 255});

// Whether `block` ([x0, y0, x1, y1]) is the line whose ink box is `ink`: intersection
// over union at least 0.5 and at least 85 % of the ink inside (the corpus benchmark's rule).
bool is_line(const nlohmann::json& block, const nlohmann::json& ink);

// Blocks of the tool's answer that are no truth line, and truth lines without a block.
struct Matching {
  std::vector<std::string> missed;  // texts
  int false_blocks = 0;
};
Matching match(const nlohmann::json& truth, const nlohmann::json& blocks);

}  // namespace text_net_test
