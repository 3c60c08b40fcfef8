// Command-line arguments of the text toolkit tool: one operation, one input file and
// --name value (or --name=value) pairs, checked against the operation's parameter table
// before anything runs. Mistakes throw UsageError with a message for the user that spells
// each flag as it was typed.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/text_toolkit/types.h"

namespace app::text_toolkit::cli {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a parameter's value must be; every kind is checked when the arguments are read.
enum class Kind {
  kText,
  kFile,         // an existing file to read
  kOut,          // a file to write: .png, .jpg, .jpeg or .webp in an existing folder
  kInt,          // any whole number
  kCount,        // whole number >= 0
  kPositiveInt,  // whole number >= 1
  kNumber,       // any finite number
  kNonNegative,  // finite number >= 0
  kPositive,     // finite number > 0
  kRect,         // x0,y0,x1,y1
  kPoint,        // x,y
  kRgb,          // r,g,b in 0..255
  kPolarity,     // dark | light
  kFlag,         // 1 | 0 | true | false
};

struct Param {
  std::string name;  // with '-' ("min-pixels"); '_' is accepted too
  Kind kind = Kind::kText;
  std::string fallback;  // default value as text; empty: none (optional or required)
  std::string help;      // one line
  bool required = false;
};

class Args {
 public:
  // argv after the program name: OPERATION INPUT [--name value | --name=value ...], read
  // against `params`: unknown, repeated, missing or malformed parameters throw.
  static Args parse(const std::vector<std::string>& argv, const std::vector<Param>& params);

  const std::string& operation() const { return operation_; }
  const std::string& input() const { return input_; }

  // The value given, else none. Names are spelled with '_' or '-'.
  std::optional<std::string> text(const std::string& name) const;
  // The value given, else the table's default (which must exist).
  std::string value(const std::string& name) const;
  double number(const std::string& name) const;
  int integer(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::optional<double> optional_number(const std::string& name) const;
  std::optional<Rect> rect(const std::string& name) const;  // given only
  std::vector<int> ints(const std::string& name) const;     // point or rgb
  std::optional<Polarity> polarity() const;                 // --polarity
  // The flag as the user typed it ("--min_height"), for messages.
  std::string spelled(const std::string& name) const;

 private:
  const Param& param(const std::string& name) const;

  std::string operation_;
  std::string input_;
  std::vector<Param> params_;
  std::map<std::string, std::string> values_;   // canonical name -> value
  std::map<std::string, std::string> spelled_;  // canonical name -> flag as typed
};

// Canonical parameter or operation name: '_' for '-'.
std::string canonical(std::string name);

}  // namespace app::text_toolkit::cli
