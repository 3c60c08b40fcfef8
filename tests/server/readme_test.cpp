// The documents against the tree they describe: every repository path the README and the
// area docs name exists, every setting the README names is one the program lists in --help
// (or the script or build file it belongs to), --help names every environment variable the
// code reads, and the API reference documents exactly the routes of the route table.
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "server/api_frame.h"
#include "support/process.h"

namespace {
namespace fs = std::filesystem;

const fs::path kSource = APP_SOURCE_DIR;

std::string read_text(const fs::path& p) { return app::read_file_bytes(p); }

std::string help_text() {
  testsupport::ChildProcess p({testsupport::server_path(), "--help"}, {}, false);
  EXPECT_EQ(p.wait_exit(), 0);
  std::string text;
  for (const auto& l : p.lines()) text += l + "\n";
  return text;
}

// README.md, docs/*.md and every README.md under src/.
std::vector<fs::path> documents() {
  std::vector<fs::path> out = {kSource / "README.md"};
  for (const auto& e : fs::directory_iterator(kSource / "docs"))
    if (e.path().extension() == ".md") out.push_back(e.path());
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src"))
    if (e.path().filename() == "README.md") out.push_back(e.path());
  return out;
}

// Words of inline code spans and of indented code lines.
std::vector<std::string> code_words(const std::string& text) {
  std::vector<std::string> spans;
  static const std::regex span("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it)
    spans.push_back((*it)[1]);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) == 0) spans.push_back(line);
  std::vector<std::string> words;
  for (const auto& s : spans) {
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// A word that names a file or folder of the repository ("tools/test.sh", "src/app/bridge/"),
// trimmed of surrounding punctuation; empty for anything else (patterns, placeholders,
// paths relative to an area).
std::string repository_path(std::string w) {
  while (!w.empty() && std::string("(\"'").find(w.front()) != std::string::npos) w.erase(0, 1);
  while (!w.empty() && std::string(",.;:)\"'").find(w.back()) != std::string::npos) w.pop_back();
  if (w.find_first_of("{}<>*$|…=") != std::string::npos) return "";
  static const std::set<std::string> tops = {"src",   "tests", "tools",         "bench", "docs",
                                             "cmake", ".ci",   "uxp-connector", "build"};
  const size_t slash = w.find('/');
  if (slash == std::string::npos || !tops.count(w.substr(0, slash))) return "";
  return w;
}

// Where a path the docs name should be: built programs in the build tree (benchmarks by their
// source), everything else in the source tree. Outputs that runs create are not checked.
std::optional<fs::path> expected_place(const std::string& path) {
  if (path.rfind("build/", 0) != 0) return kSource / path;
  const std::string rest = path.substr(6);
  if (rest == "server" || rest == "text-toolkit") return fs::path(APP_BINARY_DIR) / rest;
  if (rest.rfind("bench/", 0) == 0 && rest.size() > 6 && rest.find('/', 6) == std::string::npos)
    return kSource / "bench" / (rest.substr(6) + ".cpp");
  return std::nullopt;
}

TEST(Docs, EveryNamedPathExists) {
  size_t checked = 0;
  for (const fs::path& doc : documents()) {
    for (const std::string& word : code_words(read_text(doc))) {
      const std::string path = repository_path(word);
      if (path.empty()) continue;
      const auto place = expected_place(path);
      if (!place) continue;
      ++checked;
      EXPECT_TRUE(fs::exists(*place))
          << fs::relative(doc, kSource).string() << " names " << path << ", which does not exist";
    }
  }
  EXPECT_GT(checked, 100u) << checked;  // the scan found the docs' paths at all
}

std::set<std::string> product_variables(const std::string& text) {
  static const std::regex name(R"(\b(?:ZELVOR|OMBRIX)_[A-Z0-9_]+)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
    out.insert(it->str());
  return out;
}

// Whether `word` stands in `text` as a whole word.
bool names_word(const std::string& text, const std::string& word) {
  std::string quoted;
  for (char c : word) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return std::regex_search(text, std::regex("(^|[^A-Za-z0-9_-])" + quoted + "([^A-Za-z0-9_-]|$)"));
}

TEST(Docs, ReadmeSettingsAreTheProgramsOwn) {
  const std::string readme = read_text(kSource / "README.md");
  const std::string help = help_text();
  // Every variable of the docs is one the program lists, and the README's table lists every
  // variable of --help.
  for (const fs::path& doc : documents())
    for (const std::string& v : product_variables(read_text(doc)))
      EXPECT_TRUE(names_word(help, v)) << fs::relative(doc, kSource).string() << " names " << v;
  for (const std::string& v : product_variables(help))
    EXPECT_NE(readme.find("| `" + v + "`"), std::string::npos) << "README has no row for " << v;
  // Flags of the settings table.
  static const std::regex row(R"(\n\| (`[^|]*)\|)");
  static const std::regex flag(R"(`(--?[a-z][a-z-]*))");
  size_t flags = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
    const std::string cell = (*it)[1];
    for (std::sregex_iterator f(cell.begin(), cell.end(), flag); f != end; ++f, ++flags)
      EXPECT_TRUE(names_word(help, (*f)[1])) << "README names " << (*f)[1];
  }
  EXPECT_GE(flags, 5u);
  // Settings of the scripts and the build.
  const std::string fuzz = read_text(kSource / "tools/fuzz.sh");
  for (const char* v : {"FUZZ_SECONDS", "FUZZ_JOBS"}) {
    EXPECT_NE(readme.find(v), std::string::npos) << v;
    EXPECT_NE(fuzz.find(std::string("${") + v + ":-"), std::string::npos) << v;
  }
  std::string cmake = read_text(kSource / "CMakeLists.txt");
  for (const auto& e : fs::recursive_directory_iterator(kSource / "cmake"))
    if (e.is_regular_file()) cmake += read_text(e.path());
  static const std::regex define(R"(-D([A-Z][A-Z0-9_]*)=)");
  for (std::sregex_iterator it(readme.begin(), readme.end(), define), end; it != end; ++it)
    if ((*it)[1].str().rfind("CMAKE_", 0) != 0) {
      EXPECT_NE(cmake.find((*it)[1].str()), std::string::npos) << "README names -D" << (*it)[1];
    }
}

TEST(HelpText, NamesEveryVariableTheCodeReads) {
  std::set<std::string> read;
  static const std::regex getenv_literal(R"re(getenv\("([^"]+)"\))re");
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src")) {
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string code = read_text(e.path());
    static const std::regex literal(R"re("((?:ZELVOR|OMBRIX)_[A-Z0-9_]+)")re");
    for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it)
      read.insert((*it)[1]);
    for (std::sregex_iterator it(code.begin(), code.end(), getenv_literal), end; it != end; ++it)
      read.insert((*it)[1]);
  }
  ASSERT_TRUE(read.count("ZELVOR_PORT") && read.count("HOME"));  // the scan works
  const std::string help = help_text();
  for (const std::string& v : read) EXPECT_TRUE(names_word(help, v)) << "--help lacks " << v;
}

TEST(Docs, ApiReferenceMatchesTheRouteTable) {
  std::set<std::string> table;
  for (const server::Route& r : server::route_table()) table.insert(r.method + " " + r.path);
  // One heading per route: "### `GET /api/health`".
  const std::string reference = read_text(kSource / "docs/api.md");
  static const std::regex heading(R"re(\n### `((?:GET|POST) /[^`]*)`\n)re");
  std::set<std::string> documented;
  for (std::sregex_iterator it(reference.begin(), reference.end(), heading), end; it != end; ++it)
    EXPECT_TRUE(documented.insert((*it)[1]).second) << "documented twice: " << (*it)[1];
  for (const std::string& route : table)
    EXPECT_TRUE(documented.count(route)) << "docs/api.md lacks " << route;
  for (const std::string& route : documented)
    EXPECT_TRUE(table.count(route)) << "docs/api.md names " << route << ", which is no route";
}

// Every quoted text of the reference outside its examples, cut at its placeholders ("{id}",
// "…"), is a text of the program: error texts a front end matches on must not drift.
TEST(Docs, ApiReferenceTextsAreTheProgramsOwn) {
  std::string code;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src"))
    if (e.path().extension() == ".cpp" || e.path().extension() == ".h") code += read_text(e.path());
  // Adjacent literals ("a" "b", across lines) read as one text.
  code = std::regex_replace(code, std::regex(R"re("\s*\n\s*")re"), "");
  std::istringstream lines(read_text(kSource / "docs/api.md"));
  static const std::regex quoted(R"re("([^"]*[\x80-\xff][^"]*)")re");
  static const std::regex placeholder(R"re(\{[^}]*\}|…)re");
  size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) continue;  // an example exchange
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
      const std::string text = (*it)[1];
      for (std::sregex_token_iterator part(text.begin(), text.end(), placeholder, -1), stop;
           part != stop; ++part) {
        const std::string piece = *part;
        if (piece.find_first_not_of(' ') == std::string::npos) continue;
        ++checked;
        EXPECT_NE(code.find(piece), std::string::npos) << "docs/api.md quotes \"" << text << "\"";
      }
    }
  }
  EXPECT_GT(checked, 100u) << checked;
}

}  // namespace
