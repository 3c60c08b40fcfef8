#include "card_fixture.h"

#include <algorithm>
#include <chrono>

#include "app/common/fs.h"

namespace text_net_test {

using nlohmann::json;

ToolRun run_tool(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), std::string(APP_BINARY_DIR) + "/text-toolkit");
  testsupport::ChildProcess child(args, std::move(env), false);
  ToolRun r;
  r.status = child.wait_exit(std::chrono::seconds(60)).value_or(-1);
  for (const std::string& l : child.lines()) r.out += l + "\n";
  r.err = child.stderr_text();
  r.answer = json::parse(r.out, nullptr, false);
  if (r.answer.is_discarded()) r.answer = nullptr;
  return r;
}

json line(int id, const std::string& text, const std::string& font, int size,
          std::vector<int> colour, double x, double baseline, bool centre) {
  json l = {{"id", id},
            {"segments",
             json::array({{{"text", text}, {"font", font}, {"size", size}, {"colour", colour}}})},
            {"baseline", baseline},
            {"tags", json::array()}};
  if (centre) {
    l["anchor"] = "centre";
    l["cx"] = x;
  } else {
    l["anchor"] = "left";
    l["x"] = x;
  }
  return l;
}

json plain_card(const std::string& name, int w, int h, const json& lines, std::vector<int> ground) {
  return {{"name", name},
          {"size", {w, h}},
          {"ground", {{"kind", "flat"}, {"colour", ground}, {"seed", 1}}},
          {"shapes", json::array()},
          {"lines", lines},
          {"tags", json::array()}};
}

json draw_card(const std::string& dir, const json& desc) {
  const std::string file = dir + "/" + desc["name"].get<std::string>() + ".desc.json";
  app::atomic_write_text(file, desc.dump());
  testsupport::ChildProcess gen({"/usr/bin/python3", APP_SOURCE_DIR "/bench/text_corpus/cards.py",
                                 "--out", dir, "--desc", file},
                                {}, false);
  const auto status = gen.wait_exit(std::chrono::seconds(60));
  std::string out;
  for (const std::string& l : gen.lines()) out += l;
  if (status != 0) throw std::runtime_error("cards.py failed: " + gen.stderr_text());
  return json::parse(out);
}

namespace {
long long area(const json& b) {
  return std::max(0, b[2].get<int>() - b[0].get<int>()) *
         (long long)std::max(0, b[3].get<int>() - b[1].get<int>());
}
long long inter(const json& a, const json& b) {
  return area(
      json{std::max(a[0].get<int>(), b[0].get<int>()), std::max(a[1].get<int>(), b[1].get<int>()),
           std::min(a[2].get<int>(), b[2].get<int>()), std::min(a[3].get<int>(), b[3].get<int>())});
}
}  // namespace

bool is_line(const json& block, const json& ink) {
  const long long i = inter(block, ink);
  const double iou = double(i) / double(std::max<long long>(1, area(block) + area(ink) - i));
  return iou >= 0.5 && i >= 0.85 * double(area(ink));
}

Matching match(const json& truth, const json& blocks) {
  Matching m;
  std::vector<bool> used(blocks.size(), false);
  for (const json& l : truth["lines"]) {
    bool found = false;
    for (size_t b = 0; b < blocks.size() && !found; ++b) {
      if (!used[b] && is_line(blocks[b]["bbox"], l["box"])) used[b] = found = true;
    }
    if (!found) m.missed.push_back(l["text"]);
  }
  m.false_blocks = int(std::count(used.begin(), used.end(), false));
  return m;
}

}  // namespace text_net_test
