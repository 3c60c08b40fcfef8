#include "args.h"

#include <algorithm>
#include <charconv>

namespace app::text_toolkit::cli {

Args Args::parse(const std::vector<std::string>& argv) {
  Args a;
  size_t i = 0;
  std::vector<std::string> positional;
  while (i < argv.size()) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      if (i + 1 >= argv.size()) throw UsageError("missing value for " + s);
      std::string name = s.substr(2);
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      a.values_[name] = argv[i + 1];
      i += 2;
    } else {
      positional.push_back(s);
      ++i;
    }
  }
  if (positional.size() != 2) throw UsageError("expected OPERATION and one input file or text");
  a.operation_ = positional[0];
  a.input_ = positional[1];
  return a;
}

std::optional<std::string> Args::text(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Args::text_or(const std::string& name, const std::string& fallback) const {
  return text(name).value_or(fallback);
}

std::string Args::required(const std::string& name) const {
  std::optional<std::string> v = text(name);
  if (!v) throw UsageError("--" + name + " is required for " + operation_);
  return *v;
}

double Args::number(const std::string& name, double fallback) const {
  std::optional<std::string> v = text(name);
  if (!v) return fallback;
  try {
    size_t used = 0;
    const double d = std::stod(*v, &used);
    if (used == v->size()) return d;
  } catch (const std::exception&) {
  }
  throw UsageError("--" + name + " needs a number, got \"" + *v + "\"");
}

int Args::integer(const std::string& name, int fallback) const {
  std::optional<std::string> v = text(name);
  if (!v) return fallback;
  int out = 0;
  const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) {
    throw UsageError("--" + name + " needs an integer, got \"" + *v + "\"");
  }
  return out;
}

std::optional<std::vector<int>> Args::ints(const std::string& name, size_t count) const {
  std::optional<std::string> v = text(name);
  if (!v) return std::nullopt;
  std::vector<int> out;
  bool ok = true;
  size_t pos = 0;
  while (ok) {
    const size_t comma = v->find(',', pos);
    const std::string part = v->substr(pos, comma == std::string::npos ? comma : comma - pos);
    int n = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    ok = !part.empty() && ec == std::errc() && p == part.data() + part.size();
    out.push_back(n);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (!ok || out.size() != count) {
    throw UsageError("--" + name + " needs " + std::to_string(count) +
                     " comma-separated integers, got \"" + *v + "\"");
  }
  return out;
}

std::optional<Rect> Args::rect(const std::string& name) const {
  std::optional<std::vector<int>> v = ints(name, 4);
  if (!v) return std::nullopt;
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Polarity> Args::polarity() const {
  std::optional<std::string> v = text("polarity");
  if (!v) return std::nullopt;
  std::optional<Polarity> p = parse_polarity(*v);
  if (!p) throw UsageError("--polarity must be dark or light, got \"" + *v + "\"");
  return p;
}

std::vector<std::string> Args::unknown(const std::vector<std::string>& known) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) {
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

}  // namespace app::text_toolkit::cli
