// Command-line arguments of the text toolkit tool: one operation, one input file and
// --name value pairs. Malformed values throw UsageError with a message for the user.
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

class Args {
 public:
  // argv after the program name: OPERATION INPUT [--name value ...].
  static Args parse(const std::vector<std::string>& argv);

  const std::string& operation() const { return operation_; }
  const std::string& input() const { return input_; }

  std::optional<std::string> text(const std::string& name) const;
  std::string text_or(const std::string& name, const std::string& fallback) const;
  std::string required(const std::string& name) const;
  double number(const std::string& name, double fallback) const;
  int integer(const std::string& name, int fallback) const;
  std::optional<Rect> rect(const std::string& name) const;  // x0,y0,x1,y1
  std::optional<std::vector<int>> ints(const std::string& name, size_t count) const;
  std::optional<Polarity> polarity() const;  // --polarity
  // Names given that are not among `known` (both spelled with '_' for '-'), so that a
  // mistyped parameter is refused before the operation writes anything.
  std::vector<std::string> unknown(const std::vector<std::string>& known) const;

 private:
  std::string operation_;
  std::string input_;
  std::map<std::string, std::string> values_;
};

}  // namespace app::text_toolkit::cli
