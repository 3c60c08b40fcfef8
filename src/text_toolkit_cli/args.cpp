#include "args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "app/common/text.h"
#include "app/platform/paths.h"

namespace app::text_toolkit::cli {
namespace {

std::optional<long long> parse_whole(const std::string& s) {
  long long n = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<double> parse_double(const std::string& s) {
  try {
    size_t used = 0;
    const double d = std::stod(s, &used);
    if (used == s.size()) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Comma-separated whole numbers; none unless there are exactly `count`.
std::optional<std::vector<int>> parse_ints(const std::string& s, size_t count) {
  std::vector<int> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = s.find(',', pos);
    const std::optional<long long> n =
        parse_whole(s.substr(pos, comma == std::string::npos ? comma : comma - pos));
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
    out.push_back(int(*n));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// Checks `value` against the parameter's kind; `flag` is the flag as typed.
void check_value(const Param& p, const std::string& flag, const std::string& value) {
  auto fail = [&](const std::string& what) {
    throw UsageError(flag + " needs " + what + ", got \"" + value + "\"");
  };
  switch (p.kind) {
    case Kind::kText:
    case Kind::kFile:
      return;
    case Kind::kOut: {
      const std::filesystem::path path = platform::path_from_utf8(value);
      const std::string ext = to_lower_ascii(path.extension().string());
      if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp")
        fail("a file name ending in .png, .jpg, .jpeg or .webp");
      const std::filesystem::path parent = path.parent_path();
      std::error_code ec;
      if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
        throw UsageError(flag + ": the folder " + platform::path_to_utf8(parent) +
                         " does not exist");

      return;
    }
    case Kind::kInt:
    case Kind::kCount:
    case Kind::kPositiveInt: {
      const std::optional<long long> n = parse_whole(value);
      if (!n || *n < INT32_MIN || *n > INT32_MAX) fail("a whole number");
      if (p.kind == Kind::kCount && *n < 0) fail("a whole number of at least 0");
      if (p.kind == Kind::kPositiveInt && *n < 1) fail("a whole number of at least 1");
      return;
    }
    case Kind::kNumber:
    case Kind::kNonNegative:
    case Kind::kPositive: {
      const std::optional<double> d = parse_double(value);
      if (!d) fail("a number");
      if (!std::isfinite(*d)) fail("a finite number");
      if (p.kind == Kind::kNonNegative && *d < 0) fail("a number of at least 0");
      if (p.kind == Kind::kPositive && *d <= 0) fail("a number greater than 0");
      return;
    }
    case Kind::kRect:
      if (!parse_ints(value, 4)) fail("4 comma-separated integers x0,y0,x1,y1");
      return;
    case Kind::kPoint:
      if (!parse_ints(value, 2)) fail("2 comma-separated integers x,y");
      return;
    case Kind::kRgb: {
      const std::optional<std::vector<int>> v = parse_ints(value, 3);
      if (!v || std::any_of(v->begin(), v->end(), [](int c) { return c < 0 || c > 255; }))
        fail("3 comma-separated integers r,g,b from 0 to 255");
      return;
    }
    case Kind::kPolarity:
      if (!parse_polarity(value)) fail("dark or light");
      return;
    case Kind::kFlag:
      if (value != "1" && value != "0" && value != "true" && value != "false")
        fail("1, 0, true or false");
      return;
  }
}

}  // namespace

std::string canonical(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

Args Args::parse(const std::vector<std::string>& argv, const std::vector<Param>& params) {
  Args a;
  a.params_ = params;
  std::vector<std::string> positional;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) != 0 || s.size() <= 2) {
      positional.push_back(s);
      continue;
    }
    const size_t eq = s.find('=');
    const std::string flag = s.substr(0, eq);
    std::string value;
    if (eq != std::string::npos) {
      value = s.substr(eq + 1);
    } else {
      if (i + 1 >= argv.size()) throw UsageError("missing value for " + flag);
      value = argv[++i];
    }
    const std::string name = canonical(flag.substr(2));
    const auto p = std::find_if(params.begin(), params.end(),
                                [&](const Param& q) { return canonical(q.name) == name; });
    if (p == params.end()) throw UsageError("unknown parameter " + flag);
    if (a.values_.count(name))
      throw UsageError(flag + " is given twice (first as " + a.spelled_[name] + ")");
    check_value(*p, flag, value);
    a.values_[name] = value;
    a.spelled_[name] = flag;
  }
  if (positional.size() != 2) throw UsageError("expected OPERATION and one input file or text");
  a.operation_ = positional[0];
  a.input_ = positional[1];
  for (const Param& p : params) {
    if (p.required && !a.values_.count(canonical(p.name)))
      throw UsageError("--" + p.name + " is required for " + a.operation_);
  }
  return a;
}

const Param& Args::param(const std::string& name) const {
  const std::string c = canonical(name);
  for (const Param& p : params_)
    if (canonical(p.name) == c) return p;
  throw std::logic_error("parameter --" + name + " is not in the operation's table");
}

std::optional<std::string> Args::text(const std::string& name) const {
  param(name);  // a name outside the table is a programming mistake
  auto it = values_.find(canonical(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Args::value(const std::string& name) const {
  if (std::optional<std::string> v = text(name)) return *v;
  const Param& p = param(name);
  if (p.fallback.empty()) throw std::logic_error("parameter --" + name + " has no default");
  return p.fallback;
}

std::string Args::spelled(const std::string& name) const {
  auto it = spelled_.find(canonical(name));
  return it == spelled_.end() ? "--" + param(name).name : it->second;
}

double Args::number(const std::string& name) const { return *parse_double(value(name)); }

int Args::integer(const std::string& name) const { return int(*parse_whole(value(name))); }

bool Args::flag(const std::string& name) const {
  const std::string v = value(name);
  return v == "1" || v == "true";
}

std::optional<double> Args::optional_number(const std::string& name) const {
  if (!text(name) && param(name).fallback.empty()) return std::nullopt;
  return number(name);
}

std::optional<Rect> Args::rect(const std::string& name) const {
  std::optional<std::string> v = text(name);
  if (!v) return std::nullopt;
  const std::vector<int> n = *parse_ints(*v, 4);
  return Rect{n[0], n[1], n[2], n[3]};
}

std::vector<int> Args::ints(const std::string& name) const {
  const std::string v = value(name);
  return *parse_ints(v, param(name).kind == Kind::kRgb ? 3 : 2);
}

std::optional<Polarity> Args::polarity() const {
  std::optional<std::string> v = text("polarity");
  if (!v) return std::nullopt;
  return parse_polarity(*v);
}

}  // namespace app::text_toolkit::cli
