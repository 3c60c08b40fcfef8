// text-toolkit: runs one operation of the image text toolkit on a file and prints its
// result as JSON, so that failures on real images are easy to look at.
//
//   text-toolkit OPERATION INPUT [--param value ...]
//
// Exit status 0 on success, 1 when the input cannot be read or processed, 2 for a
// usage mistake (unknown operation or parameter, malformed value).
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "app/common/error.h"
#include "app/common/json.h"
#include "operations.h"

namespace {

using app::text_toolkit::cli::Args;
using app::text_toolkit::cli::operations;
using app::text_toolkit::cli::UsageError;

void print_usage(std::ostream& out) {
  out << "usage: text-toolkit OPERATION INPUT [--param value ...]\n"
         "Rectangles are x0,y0,x1,y1 (x1, y1 exclusive); --out writes coverage maps as 8-bit "
         "PNG.\n\noperations:\n";
  for (const auto& op : operations()) out << "  " << op.name << " " << op.usage << "\n";
}

// The parameters an operation takes are the --names of its usage line.
std::vector<std::string> parameter_names(const std::string& usage) {
  std::vector<std::string> out;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at)) {
    at += 2;
    std::string name;
    while (at < usage.size() && (std::islower((unsigned char)usage[at]) || usage[at] == '-')) {
      name += usage[at] == '-' ? '_' : usage[at];
      ++at;
    }
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> raw(argv + 1, argv + argc);
  if (raw.empty() || raw[0] == "--help" || raw[0] == "-h") {
    print_usage(raw.empty() ? std::cerr : std::cout);
    return raw.empty() ? 2 : 0;
  }
  try {
    const Args args = Args::parse(raw);
    for (const auto& op : operations()) {
      if (args.operation() != op.name) continue;
      const std::vector<std::string> unknown = args.unknown(parameter_names(op.usage));
      if (!unknown.empty()) throw UsageError("unknown parameter --" + unknown.front());
      const nlohmann::json result = op.run(args);
      std::cout << app::dump_json(result) << "\n";
      return 0;
    }
    std::cerr << "text-toolkit: unknown operation \"" << args.operation() << "\"\n";
    print_usage(std::cerr);
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "text-toolkit: " << e.what() << " (see text-toolkit --help)\n";
    return 2;
  } catch (const app::AppError& e) {
    std::cerr << "text-toolkit: " << e.user_text()
              << (e.detail().empty() ? "" : " (" + e.detail() + ")") << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "text-toolkit: " << e.what() << "\n";
    return 1;
  }
}
