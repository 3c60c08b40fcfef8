#include "app/photoshop_installer/detail/plist.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "app/common/base64.h"
#include "app/photoshop_installer/detail/utf16.h"

namespace app::photoshop_installer::detail {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = 64;
// Objects read from one binary list at most (an Info.plist has a few hundred).
constexpr uint64_t kMaxVisits = 1u << 16;

// ---- XML form

std::optional<json> xml_value(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  const std::string name = node.name();
  if (name == "string" || name == "date") return json(node.child_value());
  if (name == "data") {  // Base64 broken into indented lines
    std::string text;
    for (const char* c = node.child_value(); *c; ++c)
      if (!std::isspace(static_cast<unsigned char>(*c))) text += *c;
    return json(text);
  }
  if (name == "integer") {
    try {
      return json(std::stoll(node.child_value()));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (name == "real") {
    try {
      return json(std::stod(node.child_value()));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (name == "true") return json(true);
  if (name == "false") return json(false);
  if (name == "array") {
    json out = json::array();
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      auto v = xml_value(child, depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (name == "dict") {
    json out = json::object();
    std::optional<std::string> key;
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (std::string(child.name()) == "key") {
        key = child.child_value();
        continue;
      }
      if (!key) return std::nullopt;  // a value without its key
      auto v = xml_value(child, depth + 1);
      if (!v) return std::nullopt;
      out[*key] = std::move(*v);
      key.reset();
    }
    return out;
  }
  return std::nullopt;
}

std::optional<json> parse_xml(std::string_view bytes) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default)) return std::nullopt;
  pugi::xml_node plist = doc.child("plist");
  if (!plist) return std::nullopt;
  for (pugi::xml_node child : plist.children())
    if (child.type() == pugi::node_element) return xml_value(child, 0);
  return std::nullopt;
}

// ---- binary form ("bplist00": objects, an offset table and a 32-byte trailer)

class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view bytes) : b_(bytes) {}

  std::optional<json> parse() {
    if (b_.size() < 8 + 32 || b_.substr(0, 8) != "bplist00") return std::nullopt;
    const size_t t = b_.size() - 32;
    offset_size_ = byte(t + 6);
    ref_size_ = byte(t + 7);
    uint64_t count = 0, top = 0, table = 0;
    if (!uint_at(t + 8, 8, count) || !uint_at(t + 16, 8, top) || !uint_at(t + 24, 8, table))
      return std::nullopt;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return std::nullopt;
    if (count == 0 || top >= count || table >= t || count > (t - table) / offset_size_)
      return std::nullopt;
    count_ = count;
    table_ = table;
    return object(top, 0);
  }

 private:
  uint8_t byte(size_t at) const { return static_cast<uint8_t>(b_[at]); }

  bool uint_at(size_t at, size_t n, uint64_t& out) const {
    if (at > b_.size() || n > b_.size() - at) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | byte(at + i);
    return true;
  }

  // Object and data lengths: the low nibble, or 0xF followed by an integer object.
  bool length(size_t& at, uint8_t marker, uint64_t& out) const {
    out = marker & 0x0F;
    if (out != 0x0F) return true;
    if (at >= b_.size() || (byte(at) & 0xF0) != 0x10) return false;
    const size_t n = size_t{1} << (byte(at) & 0x0F);
    if (n > 8 || !uint_at(at + 1, n, out)) return false;
    at += 1 + n;
    return true;
  }

  std::optional<json> object(uint64_t ref, int depth) {
    // Objects may be referenced many times: without a budget, a small file of nested
    // shared arrays would expand to an exponential tree.
    if (depth > kMaxDepth || ref >= count_ || ++visited_ > kMaxVisits) return std::nullopt;
    uint64_t offset = 0;
    if (!uint_at(table_ + ref * offset_size_, offset_size_, offset) || offset >= table_)
      return std::nullopt;
    size_t at = offset;
    const uint8_t marker = byte(at++);
    const uint8_t kind = marker >> 4;
    switch (kind) {
      case 0x0:
        if (marker == 0x08) return json(false);
        if (marker == 0x09) return json(true);
        return json(nullptr);
      case 0x1: {  // integer of 2^n bytes, big-endian (8 bytes: signed)
        const size_t n = size_t{1} << (marker & 0x0F);
        uint64_t v = 0;
        if (n > 8 || !uint_at(at, n, v)) return std::nullopt;
        return n == 8 ? json(static_cast<int64_t>(v)) : json(v);
      }
      case 0x2: {  // real of 4 or 8 bytes
        const size_t n = size_t{1} << (marker & 0x0F);
        uint64_t v = 0;
        if ((n != 4 && n != 8) || !uint_at(at, n, v)) return std::nullopt;
        if (n == 4) {
          uint32_t w = static_cast<uint32_t>(v);
          float f;
          std::memcpy(&f, &w, 4);
          return json(static_cast<double>(f));
        }
        double d;
        std::memcpy(&d, &v, 8);
        return json(d);
      }
      case 0x3:
        return json("date");
      case 0x4:
      case 0x5:
      case 0x6: {
        uint64_t n = 0;
        if (!length(at, marker, n)) return std::nullopt;
        const uint64_t bytes = kind == 0x6 ? n * 2 : n;
        if (n > b_.size() || at > table_ || bytes > table_ - at) return std::nullopt;
        if (kind == 0x6) return json(utf16_to_utf8(b_.substr(at, bytes), true));
        // Data as Base64, as the XML form writes it; ASCII strings are taken as they are.
        if (kind == 0x4) return json(base64_encode(b_.substr(at, bytes)));
        return json(std::string(b_.substr(at, bytes)));
      }
      case 0xA:
      case 0xD: {
        uint64_t n = 0;
        if (!length(at, marker, n)) return std::nullopt;
        const uint64_t refs = kind == 0xD ? n * 2 : n;
        if (n > b_.size() || at > table_ || refs * ref_size_ > table_ - at) return std::nullopt;
        auto ref_at = [&](uint64_t i, uint64_t& out) {
          return uint_at(at + i * ref_size_, ref_size_, out);
        };
        if (kind == 0xA) {
          json out = json::array();
          for (uint64_t i = 0; i < n; ++i) {
            uint64_t r = 0;
            if (!ref_at(i, r)) return std::nullopt;
            auto v = object(r, depth + 1);
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
          }
          return out;
        }
        json out = json::object();
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t kr = 0, vr = 0;
          if (!ref_at(i, kr) || !ref_at(n + i, vr)) return std::nullopt;
          auto k = object(kr, depth + 1);
          auto v = object(vr, depth + 1);
          if (!k || !v || !k->is_string()) return std::nullopt;
          out[k->get<std::string>()] = std::move(*v);
        }
        return out;
      }
      default:
        return std::nullopt;  // UIDs and sets do not occur in Info.plist
    }
  }

  std::string_view b_;
  size_t offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, table_ = 0;
  uint64_t visited_ = 0;
};

}  // namespace

std::optional<json> parse_plist(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return BinaryPlist(bytes).parse();
  return parse_xml(bytes);
}

}  // namespace app::photoshop_installer::detail
