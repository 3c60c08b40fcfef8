// The scripts sent to Photoshop: fixed templates with the model's values filled in only
// as string literals (js_string_literal) or numbers we format ourselves. The scripts are
// ExtendScript (ECMAScript 3): no JSON object, no let/const, no Array.prototype.indexOf.
#include <cmath>
#include <cstdio>

#include "app/common/json.h"
#include "app/common/text.h"
#include "app/script_agent/agent.h"

namespace app::script_agent {
using nlohmann::json;

namespace {

const char* kHelpers = R"JSX(  function errorText(e) {
    return e && e.message ? String(e.message) : String(e);
  }
  function findLayer(container, name) {
    var visits = 0;
    function walk(parent) {
      var layers = parent.layers;
      for (var i = 0; i < layers.length; i++) {
        visits++;
        if (visits > 120) {
          throw new Error("TOO_MANY_LAYERS::图层超过 120 个，自动查找已中止。请在 Photoshop 图层面板中选中目标图层后重试。");
        }
        var layer = layers[i];
        if (layer.name === name) return layer;
        if (layer.typename === "LayerSet") {
          var found = walk(layer);
          if (found) return found;
        }
      }
      return null;
    }
    return walk(container);
  }
  function findTextLayer(name) {
    var layer = findLayer(doc, name);
    if (!layer || !isTextLayer(layer)) throw new Error("找不到文字图层：" + name);
    return layer;
  }
  function findAnyLayer(name) {
    var layer = findLayer(doc, name);
    if (!layer) throw new Error("找不到图层：" + name);
    return layer;
  }
  function selectLayerByName(name) {
    var ref = new ActionReference();
    ref.putName(charIDToTypeID("Lyr "), name);
    var desc = new ActionDescriptor();
    desc.putReference(charIDToTypeID("null"), ref);
    desc.putBoolean(charIDToTypeID("MkVs"), false);
    executeAction(charIDToTypeID("slct"), desc, DialogModes.NO);
  }
  function isTextLayer(layer) {
    return layer.typename === "ArtLayer" && layer.kind == LayerKind.TEXT;
  }
  function setTextKeepStyle(layer, newText) {
    try {
      doc.activeLayer = layer;
      var ref = new ActionReference();
      ref.putEnumerated(charIDToTypeID("Lyr "), charIDToTypeID("Ordn"), charIDToTypeID("Trgt"));
      var textKeyId = stringIDToTypeID("textKey");
      var rangesId = stringIDToTypeID("textStyleRange");
      var fromId = stringIDToTypeID("from");
      var toId = stringIDToTypeID("to");
      var textKey = executeActionGet(ref).getObjectValue(textKeyId);
      var oldText = textKey.getString(textKeyId);
      if (oldText === newText) return true;
      var oldLen = oldText.length;
      var newLen = newText.length;
      if (oldLen > 0 && newLen > 0 && textKey.hasKey(rangesId)) {
        var ranges = textKey.getList(rangesId);
        if (ranges.count > 0) {
          var owner = [];
          var i;
          for (i = 0; i < oldLen; i++) owner[i] = -1;
          for (var r = 0; r < ranges.count; r++) {
            var range = ranges.getObjectValue(r);
            var from = Math.max(0, range.getInteger(fromId));
            var to = Math.min(oldLen, range.getInteger(toId));
            for (i = from; i < to; i++) owner[i] = r;
          }
          var fallback = 0;
          for (i = 0; i < oldLen; i++) {
            if (owner[i] >= 0) {
              fallback = owner[i];
              break;
            }
          }
          for (i = 0; i < oldLen; i++) if (owner[i] < 0) owner[i] = fallback;
          var prefix = 0;
          while (prefix < oldLen && prefix < newLen && oldText.charAt(prefix) === newText.charAt(prefix)) prefix++;
          var suffix = 0;
          while (suffix < oldLen - prefix && suffix < newLen - prefix &&
                 oldText.charAt(oldLen - 1 - suffix) === newText.charAt(newLen - 1 - suffix)) suffix++;
          var styleOf = [];
          for (var j = 0; j < newLen; j++) {
            var source = j < prefix ? j : (j >= newLen - suffix ? oldLen - (newLen - j) : prefix);
            if (source > oldLen - 1) source = oldLen - 1;
            if (source < 0) source = 0;
            styleOf[j] = owner[source];
          }
          var list = new ActionList();
          var start = 0;
          for (j = 1; j <= newLen; j++) {
            if (j === newLen || styleOf[j] !== styleOf[start]) {
              var item = ranges.getObjectValue(styleOf[start]);
              item.putInteger(fromId, start);
              item.putInteger(toId, j);
              list.putObject(rangesId, item);
              start = j;
            }
          }
          textKey.putList(rangesId, list);
        }
      }
      textKey.putString(textKeyId, newText);
      var target = new ActionReference();
      target.putEnumerated(charIDToTypeID("Lyr "), charIDToTypeID("Ordn"), charIDToTypeID("Trgt"));
      var set = new ActionDescriptor();
      set.putReference(charIDToTypeID("null"), target);
      set.putObject(charIDToTypeID("T   "), stringIDToTypeID("textLayer"), textKey);
      executeAction(charIDToTypeID("setd"), set, DialogModes.NO);
      return true;
    } catch (e) {
      layer.textItem.contents = newText;
      return false;
    }
  }
)JSX";

// A number as a JavaScript literal; "null" for nothing.
std::string number_literal(const std::optional<double>& v) {
  if (!v) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}

// One action's protected section; `check` runs before it, unprotected, so a value the
// script refuses stops the script as an uncaught error.
std::string block(const std::string& title, const std::string& check, const std::string& body) {
  return "  // " + title + "\n" + check + "  try {\n" + body +
         "  } catch (e) {\n    return \"ERROR::\" + errorText(e);\n  }\n";
}

std::string action_block(const json& a, size_t index) {
  const std::string action = text_member(a, "action");
  const std::string layer = js_string_literal(text_member(a, "layer"));
  const std::string n = std::to_string(index + 1);
  const std::string title = n + ". " + action;
  if (action == "set_text") {
    return block(
        title, "",
        "    (function (name, text) {\n"
        "      var seen = {};\n"
        "      var changed = 0;\n"
        "      for (var k = 0; k < 200; k++) {\n"
        "        try {\n"
        "          selectLayerByName(name);\n"
        "        } catch (eSelect) {\n"
        "          break;\n"
        "        }\n"
        "        var active = null;\n"
        "        try {\n"
        "          active = doc.activeLayer;\n"
        "        } catch (eActive) {\n"
        "          active = null;\n"
        "        }\n"
        "        if (!active || active.name !== name || seen[\"id\" + active.id]) break;\n"
        "        seen[\"id\" + active.id] = true;\n"
        "        if (!isTextLayer(active)) {\n"
        "          throw new Error(\"图层「\" + name + \"」不是文字图层，请在图层面板确认\");\n"
        "        }\n"
        "        backup.push(\"L:\" + name);\n"
        "        active.textItem.contents = text;\n"
        "        changed++;\n"
        "      }\n"
        "      if (!changed) throw new Error(\"找不到文字图层：\" + name);\n"
        "    })(" +
            layer + ", " + js_string_literal(text_member(a, "text")) + ");\n");
  }
  if (action == "set_fill") {
    std::string color = trim(text_member(a, "color"));
    if (auto word = color_for_word(color)) color = *word;
    const std::string var = "color" + n;
    return block(title,
                 "  var " + var + " = " + js_string_literal(color) + ";\n" +
                     "  if (!/^#?[0-9A-Fa-f]{6}$/.test(" + var +
                     ")) throw new Error(\"颜色格式不正确：\" + " + var + ");\n",
                 "    (function (name, hex) {\n"
                 "      var layer = findTextLayer(name);\n"
                 "      hex = hex.replace(\"#\", \"\");\n"
                 "      var color = new SolidColor();\n"
                 "      color.rgb.red = parseInt(hex.substring(0, 2), 16);\n"
                 "      color.rgb.green = parseInt(hex.substring(2, 4), 16);\n"
                 "      color.rgb.blue = parseInt(hex.substring(4, 6), 16);\n"
                 "      layer.textItem.color = color;\n"
                 "      backup.push(\"L:\" + name);\n"
                 "    })(" +
                     layer + ", " + var + ");\n");
  }
  if (action == "set_font_size") {
    const std::string var = "size" + n;
    return block(title,
                 "  var " + var + " = " + js_string_literal(trim(text_member(a, "size"))) + ";\n" +
                     "  if (!/^[0-9]*\\.?[0-9]*$/.test(" + var + ") || !/[0-9]/.test(" + var +
                     ")) throw new Error(\"字号不合法：\" + " + var + ");\n",
                 "    (function (name, size) {\n"
                 "      var layer = findTextLayer(name);\n"
                 "      layer.textItem.size = new UnitValue(size, \"pt\");\n"
                 "      backup.push(\"L:\" + name);\n"
                 "    })(" +
                     layer + ", parseFloat(" + var + "));\n");
  }
  if (action == "rename_layer") {
    return block(title, "",
                 "    (function (name, newName) {\n"
                 "      var layer = findAnyLayer(name);\n"
                 "      backup.push(\"L:\" + name);\n"
                 "      layer.name = newName;\n"
                 "    })(" +
                     layer + ", " + js_string_literal(text_member(a, "name")) + ");\n");
  }
  if (action == "move_layer") {
    const std::string dx = "dx" + n, dy = "dy" + n;
    return block(title,
                 "  var " + dx + " = " + number_literal(number_member(a, "dx")) + ";\n  var " + dy +
                     " = " + number_literal(number_member(a, "dy")) + ";\n  if (" + dx +
                     " === null && " + dy + " === null) throw new Error(\"移动图层需要 dx/dy\");\n",
                 "    (function (name, dx, dy) {\n"
                 "      var layer = findAnyLayer(name);\n"
                 "      backup.push(\"L:\" + name);\n"
                 "      layer.translate(new UnitValue(dx === null ? 0 : dx, \"px\"), "
                 "new UnitValue(dy === null ? 0 : dy, \"px\"));\n"
                 "    })(" +
                     layer + ", " + dx + ", " + dy + ");\n");
  }
  return {};
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  for (auto [raw, escaped] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}}) {
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at)) {
      out.replace(at, 3, escaped);
    }
  }
  return out;
}

const std::string& jsx_helpers() {
  static const std::string helpers = kHelpers;
  return helpers;
}

std::string actions_to_jsx(const json& actions) {
  if (!actions.is_array() || actions.empty()) return {};
  std::string script =
      "(function () {\n"
      "  var doc;\n"
      "  try {\n"
      "    doc = app.activeDocument;\n"
      "  } catch (eDoc) {\n"
      "    return \"ERROR::Photoshop 里没有打开的文档\";\n"
      "  }\n"
      "  var backup = [];\n";
  script += jsx_helpers();
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].is_object()) script += action_block(actions[i], i);
  }
  script += "  return \"改动图层: \" + backup.join(\", \") + \"（已备份，可回滚）\";\n})();\n";
  return script;
}

const std::string& layer_count_probe() {
  static const std::string probe = R"JSX((function () {
  function quote(s) {
    s = String(s);
    var out = "\"";
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      var code = s.charCodeAt(i);
      if (c === "\"" || c === "\\") out += "\\" + c;
      else if (code < 32 || code === 0x2028 || code === 0x2029) out += "\\u" + ("000" + code.toString(16)).slice(-4);
      else out += c;
    }
    return out + "\"";
  }
  var ref = new ActionReference();
  ref.putProperty(charIDToTypeID("Prpr"), stringIDToTypeID("numberOfLayers"));
  ref.putEnumerated(charIDToTypeID("Dcmn"), charIDToTypeID("Ordn"), charIDToTypeID("Trgt"));
  var total = executeActionGet(ref).getInteger(stringIDToTypeID("numberOfLayers"));
  var active = "";
  try {
    active = app.activeDocument.activeLayer.name;
  } catch (e) {
    active = "";
  }
  return "{\"total\": " + total + ", \"active\": " + quote(active) + "}";
})();
)JSX";
  return probe;
}

const std::string& text_layer_list_probe() {
  static const std::string probe = R"JSX((function () {
  var doc;
  try {
    doc = app.activeDocument;
  } catch (e) {
    return "";
  }
  var found = [];
  function walk(parent) {
    var layers = parent.layers;
    for (var i = 0; i < layers.length && found.length < 40; i++) {
      try {
        var layer = layers[i];
        if (layer.typename === "LayerSet") {
          walk(layer);
        } else if (layer.kind == LayerKind.TEXT) {
          found.push(layer.name + "＝" + layer.textItem.contents);
        }
      } catch (eLayer) {
      }
    }
  }
  walk(doc);
  return found.slice(0, 40).join("、");
})();
)JSX";
  return probe;
}

}  // namespace app::script_agent
