#include "app/xlsx_reader/xlsx_reader.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/xlsx_reader/cell_text.h"
#include "app/xlsx_reader/detail/zip_archive.h"

namespace app::xlsx {
namespace {

using detail::ZipArchive;
using detail::ZipError;
using nlohmann::json;

constexpr const char* kOpenFailed = "Excel 打开失败（请确认是 .xlsx 格式）：";
// pugixml leaves DOCTYPE and unknown entities alone (nothing is ever fetched or
// expanded); whitespace that is the whole text of an element is kept (" " runs).
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// Element and attribute names without their namespace prefix ("x:row" is "row").
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

template <typename F>
void for_children(pugi::xml_node node, std::string_view name, F&& f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) f(c);
}

pugi::xml_node root_element(const pugi::xml_document& doc) {
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

// A part parsed in place. `partial` accepts a document cut short (the sheet read up
// to its limit): pugixml keeps every node parsed before the cut.
struct Part {
  std::string bytes;
  pugi::xml_document doc;
};

bool parse_part(Part& part, const std::string& name, bool partial) {
  pugi::xml_parse_result r =
      part.doc.load_buffer_inplace(part.bytes.data(), part.bytes.size(), kParseFlags);
  if (!r && !partial) throw ZipError(name + " 不是有效的 XML：" + r.description());
  return static_cast<bool>(r);
}

// The parsed part, or null when the archive has no such entry.
std::unique_ptr<Part> load_part(ZipArchive& zip, const std::string& name, size_t limit) {
  auto bytes = zip.read(name, limit);
  if (!bytes) return nullptr;
  auto part = std::make_unique<Part>();
  part->bytes = std::move(*bytes);
  parse_part(*part, name, false);
  return part;
}

// "xl/workbook.xml" + "worksheets/sheet1.xml" → "xl/worksheets/sheet1.xml"; a target
// starting with "/" is taken from the archive root; ".." steps up.
std::string resolve_target(const std::string& base_dir, std::string_view target) {
  std::string joined = target.starts_with("/")
                           ? std::string(target.substr(1))
                           : (base_dir.empty() ? "" : base_dir + "/") + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string dir_of(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash);
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Relationships of `part` by id, from "{dir}/_rels/{name}.rels".
std::map<std::string, Relationship> relationships(ZipArchive& zip, const std::string& part,
                                                  size_t limit) {
  const std::string dir = dir_of(part);
  const std::string name = part.substr(dir.empty() ? 0 : dir.size() + 1);
  const std::string rels = (dir.empty() ? "" : dir + "/") + "_rels/" + name + ".rels";
  std::map<std::string, Relationship> out;
  auto doc = load_part(zip, rels, limit);
  if (!doc) return out;
  for_children(root_element(doc->doc), "Relationship", [&](pugi::xml_node r) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
    out[r.attribute("Id").value()] = {r.attribute("Type").value(),
                                      resolve_target(dir, r.attribute("Target").value())};
  });
  return out;
}

bool type_is(const std::string& type, std::string_view suffix) {
  return std::string_view(type).ends_with(suffix);
}

// The text of a string item (<si> or <is>): its <t>, or its rich-text runs joined;
// phonetic runs (<rPh>) are not part of the text.
std::string item_text(pugi::xml_node item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view n = local_name(c.name());
    if (n == "t") out += c.text().get();
    if (n == "r") out += child(c, "t").text().get();
  }
  return decode_escapes(out);
}

// ASCII white space and the ideographic and no-break spaces at both ends.
std::string trim_cell(std::string_view s) {
  auto starts_with_space = [](std::string_view v, size_t& len) {
    if (!v.empty() && (v[0] == ' ' || (v[0] >= '\t' && v[0] <= '\r'))) return len = 1, true;
    if (v.starts_with("\xE3\x80\x80")) return len = 3, true;  // U+3000
    if (v.starts_with("\xC2\xA0")) return len = 2, true;      // U+00A0
    return false;
  };
  auto ends_with_space = [](std::string_view v, size_t& len) {
    if (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r')))
      return len = 1, true;
    if (v.ends_with("\xE3\x80\x80")) return len = 3, true;
    if (v.ends_with("\xC2\xA0")) return len = 2, true;
    return false;
  };
  size_t len = 0;
  while (starts_with_space(s, len)) s.remove_prefix(len);
  while (ends_with_space(s, len)) s.remove_suffix(len);
  return std::string(s);
}

struct Styles {
  std::vector<FormatKind> xf_kinds;  // by cell style index
};

Styles read_styles(ZipArchive& zip, const std::string& part, size_t limit) {
  Styles styles;
  if (part.empty()) return styles;
  auto doc = load_part(zip, part, limit);
  if (!doc) return styles;
  pugi::xml_node root = root_element(doc->doc);
  std::map<int, std::string> codes;
  for_children(child(root, "numFmts"), "numFmt", [&](pugi::xml_node f) {
    codes[f.attribute("numFmtId").as_int(-1)] = f.attribute("formatCode").value();
  });
  for_children(child(root, "cellXfs"), "xf", [&](pugi::xml_node xf) {
    const int id = xf.attribute("numFmtId").as_int(0);
    auto it = codes.find(id);
    styles.xf_kinds.push_back(format_kind(id, it == codes.end() ? "" : it->second));
  });
  return styles;
}

struct Sheet {
  std::string title;
  std::string part;
  std::string shared_strings_part;
  std::string styles_part;
  bool date1904 = false;
};

Sheet locate_first_sheet(ZipArchive& zip, const ReadLimits& limits) {
  std::string workbook = "xl/workbook.xml";
  for (const auto& [id, rel] : relationships(zip, "", limits.max_part_bytes))
    if (type_is(rel.type, "/officeDocument")) workbook = rel.target;
  auto doc = load_part(zip, workbook, limits.max_part_bytes);
  if (!doc) throw ZipError("缺少工作簿内容（" + workbook + "）");
  const auto rels = relationships(zip, workbook, limits.max_part_bytes);
  Sheet sheet;
  for (const auto& [id, rel] : rels) {
    if (type_is(rel.type, "/sharedStrings")) sheet.shared_strings_part = rel.target;
    if (type_is(rel.type, "/styles")) sheet.styles_part = rel.target;
  }
  pugi::xml_node root = root_element(doc->doc);
  const std::string_view flag = child(root, "workbookPr").attribute("date1904").value();
  sheet.date1904 = flag == "1" || flag == "true";
  bool found = false;
  for_children(child(root, "sheets"), "sheet", [&](pugi::xml_node s) {
    if (found) return;
    std::string rid;
    for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
      if (std::string_view(a.name()).ends_with(":id")) rid = a.value();
    auto it = rels.find(rid);
    if (it == rels.end() || !type_is(it->second.type, "/worksheet")) return;  // chart sheets
    sheet.title = s.attribute("name").value();
    sheet.part = it->second.target;
    found = true;
  });
  if (!found) throw ZipError("工作簿里没有工作表");
  return sheet;
}

std::vector<std::string> read_shared_strings(ZipArchive& zip, const std::string& part,
                                             size_t limit) {
  std::vector<std::string> out;
  if (part.empty()) return out;
  auto doc = load_part(zip, part, limit);
  if (!doc) return out;
  for_children(root_element(doc->doc), "si",
               [&](pugi::xml_node si) { out.push_back(item_text(si)); });
  return out;
}

// Cuts an inflated sheet that reached its limit after its last complete row, so the
// parser sees whole rows only.
void cut_after_last_row(std::string& bytes) {
  size_t pos = bytes.size();
  while (pos > 0) {
    pos = bytes.rfind("row>", pos - 1);
    if (pos == std::string::npos) break;
    const size_t open = bytes.rfind('<', pos);
    if (open != std::string::npos && open + 1 < bytes.size() && bytes[open + 1] == '/' &&
        local_name(bytes.substr(open + 2, pos + 3 - open - 2).c_str()) == "row") {
      bytes.resize(pos + 4);
      return;
    }
    if (pos == 0) break;
  }
  bytes.clear();
}

class SheetReader {
 public:
  SheetReader(const std::vector<std::string>& strings, const Styles& styles, bool date1904,
              const ReadLimits& limits)
      : strings_(strings), styles_(styles), date1904_(date1904), limits_(limits) {}

  // Walks the rows of sheetData until the reading is over.
  void read(pugi::xml_node sheet_data) {
    for (pugi::xml_node row = sheet_data.first_child(); row; row = row.next_sibling()) {
      if (row.type() != pugi::node_element || local_name(row.name()) != "row") continue;
      if (!take_row(row)) return;
    }
  }

  bool has_header() const { return !columns_.empty(); }
  bool truncated = false;
  json headers = json::array();
  json rows = json::array();

 private:
  std::string cell_text(pugi::xml_node c) {
    const std::string_view type = c.attribute("t").value();
    if (type == "inlineStr") return trim_cell(item_text(child(c, "is")));
    const std::string_view v = child(c, "v").text().get();
    if (type == "s") {
      unsigned long long index = 0;
      auto res = std::from_chars(v.data(), v.data() + v.size(), index);
      if (res.ec != std::errc() || index >= strings_.size()) return "";
      return trim_cell(strings_[index]);
    }
    if (type == "str") return trim_cell(decode_escapes(v));
    if (type == "b") return v.empty() ? "" : (v == "0" ? "False" : "True");
    if (type == "e") return trim_cell(v);
    if (type == "d") return iso_date_text(trim_cell(v));
    const std::string text = trim_cell(v);
    if (text.empty()) return text;
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return text;
    const int style = c.attribute("s").as_int(0);
    if (style >= 0 && static_cast<size_t>(style) < styles_.xf_kinds.size() &&
        styles_.xf_kinds[style] != FormatKind::kNumber) {
      if (auto date = serial_date_text(value, date1904_, styles_.xf_kinds[style])) return *date;
    }
    return number_text(value);
  }

  // Column index → cell text for the non-empty cells of one row.
  std::map<int, std::string> row_cells(pugi::xml_node row) {
    std::map<int, std::string> cells;
    int column = -1;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
      if (++cells_seen_ > limits_.max_cells)
        throw ZipError("工作表单元格过多（超过 " + std::to_string(limits_.max_cells) + " 个）");
      int col = 0, r = 0;
      column = parse_cell_ref(c.attribute("r").value(), col, r) ? col : column + 1;
      std::string text = cell_text(c);
      if (!text.empty()) cells[column] = std::move(text);
    }
    return cells;
  }

  bool take_row(pugi::xml_node row) {
    std::map<int, std::string> cells = row_cells(row);
    if (columns_.empty()) {
      if (cells.empty()) return true;  // rows before the header
      take_header(cells);
      if (columns_.empty()) return false;
      return true;
    }
    json record = json::object();
    bool any = false;
    for (const auto& [col, name] : columns_) {
      auto it = cells.find(col);
      if (it != cells.end()) any = true;
      record[name] = it == cells.end() ? "" : it->second;
    }
    if (!any) return true;
    if (rows.size() >= static_cast<size_t>(MAX_ROWS)) {
      truncated = true;
      return false;
    }
    rows.push_back(std::move(record));
    return true;
  }

  void take_header(const std::map<int, std::string>& cells) {
    std::set<std::string> used;
    for (const auto& [col, text] : cells) {
      const std::string lower = to_lower_ascii(text);
      if (lower == "none" || lower == "null" || lower == "unnamed") continue;
      std::string name = text;
      for (int n = 2; used.count(name); ++n) name = text + std::to_string(n);
      used.insert(name);
      columns_.emplace_back(col, name);
      headers.push_back(name);
    }
  }

  const std::vector<std::string>& strings_;
  const Styles& styles_;
  bool date1904_;
  const ReadLimits& limits_;
  std::vector<std::pair<int, std::string>> columns_;
  size_t cells_seen_ = 0;
};

}  // namespace

json read_workbook(const std::filesystem::path& path, const ReadLimits& limits) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw ExcelReadError("Excel 文件不存在：" + platform::path_to_utf8(path));
  try {
    if (std::filesystem::is_directory(path, ec)) throw ZipError("这是一个文件夹，不是文件");
    if (!std::filesystem::is_regular_file(path, ec))
      throw ZipError("这不是普通文件（可能是管道或设备），请选择保存在磁盘上的 .xlsx 文件");
    ZipArchive zip(path, limits.max_file_bytes);
    const Sheet sheet = locate_first_sheet(zip, limits);
    const auto strings = read_shared_strings(zip, sheet.shared_strings_part, limits.max_part_bytes);
    const Styles styles = read_styles(zip, sheet.styles_part, limits.max_part_bytes);

    bool cut = false;
    auto bytes = zip.read(sheet.part, limits.max_sheet_bytes, &cut);
    if (!bytes) throw ZipError("缺少工作表内容（" + sheet.part + "）");
    Part part;
    part.bytes = std::move(*bytes);
    if (cut) cut_after_last_row(part.bytes);
    parse_part(part, sheet.part, cut);

    SheetReader reader(strings, styles, sheet.date1904, limits);
    reader.read(child(root_element(part.doc), "sheetData"));
    if (!reader.has_header()) throw ExcelReadError("Excel 第一行没有读到任何表头，请检查文件");
    // A sheet too big to read whole has more than was read.
    const bool truncated = reader.truncated || cut;
    const size_t count = reader.rows.size();
    return {{"sheet", sheet.title},
            {"headers", std::move(reader.headers)},
            {"row_count", count},
            {"rows", std::move(reader.rows)},
            {"truncated", truncated}};
  } catch (const ZipError& e) {
    throw ExcelReadError(kOpenFailed + std::string(e.what()));
  }
}

void self_check() {
  detail::load_zip_library();
  Part part;
  part.bytes = "<sst><si><r><t>规</t></r><r><t>格</t></r></si></sst>";
  parse_part(part, "selftest", false);
  if (item_text(child(root_element(part.doc), "si")) != "规格")
    throw std::runtime_error("XML 解析异常");
  if (number_text(12.0) != "12" ||
      serial_date_text(45413, false, FormatKind::kDate) != "2024-05-01 00:00:00")
    throw std::runtime_error("单元格取值规则异常");
}

json check_headers(const json& workbook, const json& field_definitions) {
  std::set<std::string> columns;
  for (const auto& h : workbook.value("headers", json::array()))
    columns.insert(h.get<std::string>());
  json missing = json::array(), matched = json::array();
  if (field_definitions.is_array()) {
    for (const auto& def : field_definitions) {
      if (!def.is_object()) continue;
      const json key = def.value("key", json());
      const std::string text = key.is_string() ? key.get<std::string>()
                               : key.is_null() ? ""
                                               : key.dump();
      if (text.empty()) continue;
      (columns.count(text) ? matched : missing).push_back(text);
    }
  }
  return {{"missing", missing},
          {"matched", matched},
          {"row_count", workbook.value("row_count", 0)},
          {"truncated", workbook.value("truncated", false)}};
}

}  // namespace app::xlsx
