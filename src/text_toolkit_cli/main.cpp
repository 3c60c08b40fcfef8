// text-toolkit: runs one operation of the image text toolkit on a file and prints its
// result as JSON, so that failures on real images are easy to look at.
//
//   text-toolkit OPERATION INPUT [--param value | --param=value ...]
//   text-toolkit --help | --version | OPERATION --help
//
// Exit status 0 on success, 1 when the input cannot be read or processed, 2 for a
// usage mistake (unknown operation or parameter, malformed value).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/common/error.h"
#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/version.h"
#include "app/platform/console.h"
#include "app/platform/paths.h"
#include "app/text_net/text_net.h"
#include "operations.h"

namespace {

namespace cli = app::text_toolkit::cli;
using cli::Kind;
using cli::UsageError;

void print_usage(std::ostream& out) {
  out << "usage: text-toolkit OPERATION INPUT [--param value | --param=value ...]\n"
         "       text-toolkit OPERATION --help   (parameters and output of one operation)\n"
         "Prints one line of JSON. Operation and parameter names take '-' or '_' alike.\n"
         "Rectangles are x0,y0,x1,y1 in image pixels (x1, y1 exclusive); every coordinate in\n"
         "the JSON is an absolute image coordinate. --out writes PNG, JPEG or WebP by its\n"
         "extension. Exit status: 0 done, 1 input unreadable, 2 usage mistake.\n\n"
         "operations:\n";
  size_t width = 0;
  for (const auto& op : cli::operations()) width = std::max(width, std::string(op.name).size());
  for (const auto& op : cli::operations()) {
    std::string name = op.name;
    name.resize(width + 2, ' ');
    out << "  " << name << op.summary << "\n";
  }
}

const char* placeholder(Kind k) {
  switch (k) {
    case Kind::kText:
      return "TEXT";
    case Kind::kFile:
      return "FILE";
    case Kind::kOut:
      return "OUT.png";
    case Kind::kInt:
    case Kind::kCount:
    case Kind::kPositiveInt:
      return "N";
    case Kind::kNumber:
    case Kind::kNonNegative:
    case Kind::kPositive:
      return "X";
    case Kind::kRect:
      return "x0,y0,x1,y1";
    case Kind::kPoint:
      return "x,y";
    case Kind::kRgb:
      return "r,g,b";
    case Kind::kPolarity:
      return "dark|light";
    case Kind::kFlag:
      return "1|0";
  }
  return "VALUE";
}

void print_operation(std::ostream& out, const cli::OperationEntry& op) {
  out << "usage: text-toolkit " << op.name << " " << op.input << " [parameters]\n"
      << op.summary << "\n\nparameters:\n";
  if (op.params.empty()) out << "  (none)\n";
  for (const cli::Param& p : op.params) {
    std::string flag = "--" + p.name + " " + placeholder(p.kind);
    flag.resize(std::max<size_t>(flag.size() + 2, 28), ' ');
    out << "  " << flag << p.help;
    if (p.required) out << " (required)";
    if (!p.fallback.empty()) out << " (default " << p.fallback << ")";
    out << "\n";
  }
  out << "\noutput: " << op.output << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  app::platform::use_utf8_standard_streams();
  std::vector<std::string> raw = app::platform::utf8_arguments(argc, argv);
  if (!raw.empty()) raw.erase(raw.begin());
  app::text_net::set_log_sink(&app::log_error);  // standard output holds the answer only
  if (raw.empty() || raw[0] == "--help" || raw[0] == "-h") {
    print_usage(raw.empty() ? std::cerr : std::cout);
    return raw.empty() ? 2 : 0;
  }
  if (raw[0] == "--version") {
    std::cout << "text-toolkit " << app::APP_VERSION << "\n";
    return 0;
  }
  try {
    const cli::OperationEntry* op = cli::find_operation(raw[0]);
    if (!op) {
      std::cerr << "text-toolkit: unknown operation \"" << raw[0] << "\"\n";
      print_usage(std::cerr);
      return 2;
    }
    if (std::find(raw.begin() + 1, raw.end(), "--help") != raw.end() ||
        std::find(raw.begin() + 1, raw.end(), "-h") != raw.end()) {
      print_operation(std::cout, *op);
      return 0;
    }
    const cli::Args args = cli::Args::parse(raw, op->params);
    std::cout << app::dump_json(op->run(args)) << "\n";
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "text-toolkit: " << e.what() << " (see text-toolkit " << raw[0] << " --help)\n";
    return 2;
  } catch (const app::AppError& e) {
    // The detail is left out when the text already ends with it.
    const bool said = e.detail().empty() || e.user_text().ends_with(e.detail());
    std::cerr << "text-toolkit: " << e.user_text() << (said ? "" : " (" + e.detail() + ")") << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "text-toolkit: " << e.what() << "\n";
    return 1;
  }
}
