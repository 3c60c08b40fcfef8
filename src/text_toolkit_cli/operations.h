// The operations of the text toolkit tool. One table entry per operation is the single
// source of its name, one-line summary, input, parameters with their defaults and help,
// and what it prints: the parser, the per-operation help and the operations themselves
// all read it. Each operation reads its input and parameters from Args, may write files
// named by --out, and returns its result as JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/text_toolkit/bitmap_cv.h"
#include "args.h"

namespace app::text_toolkit::cli {

using Operation = nlohmann::json (*)(const Args&);

struct OperationEntry {
  const char* name;     // with '_' ("detect_text_blocks"); '-' is accepted too
  const char* summary;  // one line for --help
  const char* input;    // what INPUT is ("IMAGE", "FONT", "TEXT")
  std::vector<Param> params;
  const char* output;  // what the JSON holds and which files are written
  Operation run;
};

// Every operation: bitmap primitives and detection, rendering, erasing, then fonts.
const std::vector<OperationEntry>& operations();
// The entry whose name is `name` with '-' and '_' alike; null when there is none.
const OperationEntry* find_operation(const std::string& name);
void add_bitmap_operations(std::vector<OperationEntry>& out);
void add_render_operations(std::vector<OperationEntry>& out);
void add_font_operations(std::vector<OperationEntry>& out);   // font_ops.cpp
void add_erase_operations(std::vector<OperationEntry>& out);  // erase_op.cpp

// Parameters shared by several operations.
Param rect_param(const char* help = "rectangle x0,y0,x1,y1 in image pixels (default: whole image)");
Param polarity_param();
Param out_param(const char* help, bool required = false);
// Shortest text of a default value ("0.9", "8").
std::string num(double v);

// Shared input and output helpers. Paths are the command line's UTF-8 text.
image::Image read_image_file(const std::string& path);
GreyPlane read_grey(const std::string& path);
CoverageMap read_coverage_map(const std::string& path);  // 8-bit grey / 255
// --rect clamped to a width x height image (the whole image when not given). A rectangle
// that is inverted or lies wholly outside the image is a usage mistake.
Rect image_rect(const Args& args, int width, int height, const std::string& name = "rect");
// Writes the map as 8-bit grey (value * 255, halves to even) when --out is given and the
// map is not empty.
void write_map_if_asked(const Args& args, const CoverageMap& map);
// Writes `img` in the format the extension of `path` names (.png, .jpg/.jpeg, .webp).
void write_image(const std::string& path, const image::Image& img);
nlohmann::json rect_json(const Rect& r);

}  // namespace app::text_toolkit::cli
