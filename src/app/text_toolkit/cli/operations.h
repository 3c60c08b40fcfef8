// The operations of the text toolkit tool. Each reads its input and parameters from
// Args, may write files named by --out, and returns its result as JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/text_toolkit/bitmap_cv.h"
#include "args.h"

namespace app::text_toolkit::cli {

using Operation = nlohmann::json (*)(const Args&);

struct OperationEntry {
  const char* name;
  Operation run;
  const char* usage;  // input and parameters
};

// Every operation: bitmap primitives and detection, rendering, erasing, then fonts.
const std::vector<OperationEntry>& operations();
void add_bitmap_operations(std::vector<OperationEntry>& out);
void add_render_operations(std::vector<OperationEntry>& out);
void add_font_operations(std::vector<OperationEntry>& out);   // font_ops.cpp
void add_erase_operations(std::vector<OperationEntry>& out);  // erase_op.cpp

// Shared input and output helpers.
GreyPlane read_grey(const std::string& path);
CoverageMap read_coverage_map(const std::string& path);  // 8-bit grey / 255
// Writes the map as an 8-bit grey PNG (value * 255, halves to even) when --out is given
// and the map is not empty.
void write_map_if_asked(const Args& args, const CoverageMap& map);
void write_png(const std::string& path, const image::Image& img);
nlohmann::json rect_json(const Rect& r);

}  // namespace app::text_toolkit::cli
