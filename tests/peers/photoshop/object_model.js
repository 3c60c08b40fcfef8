// A small fake of Photoshop's scripting object model and action manager, enough to run
// the scripts the back end sends (probes and generated action scripts) under Node.
// The document is plain JSON:
//   {"active": <layer id or null>,
//    "layers": [{"id": 1, "name": "主标题", "kind": "text", "text": "...", "size": 24,
//                "color": "000000", "x": 0, "y": 0, "styles": [{"from": 0, "to": 2, "style": {...}}]},
//               {"id": 2, "name": "组", "kind": "group", "layers": [...]},
//               {"id": 3, "name": "背景", "kind": "pixel"}]}
// The script runs in a fresh context without the things ExtendScript lacks (JSON,
// String.prototype.trim, Array.prototype.indexOf / forEach / map), so a script relying on
// them fails here as it would in Photoshop. Every read of a layer's name counts as one
// layer access (stats.nameReads). A raw U+2028 / U+2029 in the script is a syntax error,
// as in ExtendScript.
'use strict';
const vm = require('vm');

// Type ids: char ids and string ids of the same key are one id, as in Photoshop.
const CHAR_IDS = {
  'Lyr ': 'layer', 'Dcmn': 'document', 'Ordn': 'ordinal', 'Trgt': 'targetEnum',
  'Prpr': 'property', 'slct': 'select', 'null': 'null', 'MkVs': 'makeVisible',
  'setd': 'set', 'T   ': 'to', 'TxLr': 'textLayer', 'Nm  ': 'name', 'LyrI': 'layerID',
  'Txt ': 'textKey', 'TxtS': 'textStyle', 'Txtt': 'textStyleRange', 'From': 'from',
};

function fail(message) {
  const e = new Error(message);
  e.photoshop = true;
  return e;
}

class ActionReference {
  constructor() { this.parts = []; }
  putName(cls, name) { this.parts.push({ cls, name: String(name) }); }
  putEnumerated(cls, type, value) { this.parts.push({ cls, type, value }); }
  putProperty(cls, key) { this.parts.push({ cls, property: key }); }
  putIdentifier(cls, id) { this.parts.push({ cls, id }); }
  putIndex(cls, index) { this.parts.push({ cls, index }); }
}

class ActionDescriptor {
  constructor() { this.values = new Map(); }
  get count() { return this.values.size; }
  put(key, type, value) { this.values.set(key, { type, value }); }
  get(key, type) {
    const v = this.values.get(key);
    if (!v) throw fail('General Photoshop error occurred. key ' + key + ' is missing');
    if (type && v.type !== type) throw fail('key ' + key + ' is a ' + v.type + ', not ' + type);
    return v.value;
  }
  hasKey(key) { return this.values.has(key); }
  putReference(k, r) { this.put(k, 'reference', r); }
  putBoolean(k, b) { this.put(k, 'boolean', !!b); }
  putString(k, s) { this.put(k, 'string', String(s)); }
  putInteger(k, n) { this.put(k, 'integer', Math.trunc(Number(n))); }
  putDouble(k, n) { this.put(k, 'double', Number(n)); }
  putEnumerated(k, t, v) { this.put(k, 'enumerated', { t, v }); }
  putObject(k, cls, d) { this.put(k, 'object', { cls, d }); }
  putList(k, l) { this.put(k, 'list', l); }
  getReference(k) { return this.get(k, 'reference'); }
  getBoolean(k) { return this.get(k, 'boolean'); }
  getString(k) { return this.get(k, 'string'); }
  getInteger(k) { return this.get(k, 'integer'); }
  getDouble(k) { return this.get(k, 'double'); }
  // Photoshop hands out copies: changing one never changes the descriptor it came from.
  getObjectValue(k) { return this.get(k, 'object').d.clone(); }
  clone() {
    const c = new ActionDescriptor();
    for (const [k, v] of this.values) {
      c.values.set(k, { type: v.type, value: v.type === 'object' ? { cls: v.value.cls, d: v.value.d.clone() } : v.value });
    }
    return c;
  }
  getList(k) { return this.get(k, 'list'); }
}

class ActionList {
  constructor() { this.items = []; }
  get count() { return this.items.length; }
  putObject(cls, d) { this.items.push({ cls, d }); }
  getObjectValue(i) {
    if (i < 0 || i >= this.items.length) throw fail('list index ' + i + ' out of range');
    return this.items[i].d.clone();
  }
}

function createPhotoshop(document) {
  const stats = { nameReads: 0, selects: 0 };
  const wrappers = new Map();

  function allLayers(list, out) {
    for (const l of list || []) {
      out.push(l);
      if (l.kind === 'group') allLayers(l.layers, out);
    }
    return out;
  }
  function byId(id) { return allLayers(document.layers, []).find((l) => l.id === id); }

  function textItem(data) {
    const item = {};
    Object.defineProperty(item, 'contents', {
      get: () => data.text,
      set: (v) => { data.text = String(v); data.styles = data.styles ? [data.styles[0]] : data.styles; },
    });
    Object.defineProperty(item, 'size', {
      get: () => data.size,
      set: (v) => {
        const n = typeof v === 'object' && v !== null ? Number(v.value) : Number(v);
        if (!(n > 0)) throw fail('Illegal argument - argument 1 - Numeric value expected');
        data.size = n;
      },
    });
    Object.defineProperty(item, 'color', {
      get: () => { const c = new SolidColor(); c.rgb.hexValue = data.color || '000000'; return c; },
      set: (c) => {
        const rgb = c && c.rgb;
        if (!rgb) throw fail('Illegal argument - SolidColor expected');
        const parts = [rgb.red, rgb.green, rgb.blue].map(Number);
        if (parts.some((p) => !(p >= 0 && p <= 255) || Math.round(p) !== p)) {
          throw fail('Illegal argument - colour component out of range');
        }
        data.color = parts.map((p) => p.toString(16).padStart(2, '0')).join('').toUpperCase();
      },
    });
    return item;
  }

  function wrap(data) {
    if (wrappers.has(data)) return wrappers.get(data);
    const w = {};
    Object.defineProperty(w, 'name', {
      get: () => { stats.nameReads += 1; return data.name; },
      set: (v) => { data.name = String(v); },
    });
    Object.defineProperty(w, 'id', { get: () => data.id });
    Object.defineProperty(w, 'typename', { get: () => (data.kind === 'group' ? 'LayerSet' : 'ArtLayer') });
    Object.defineProperty(w, 'kind', {
      get: () => {
        if (data.kind === 'group') return undefined;
        return data.kind === 'text' ? LayerKind.TEXT : LayerKind.NORMAL;
      },
    });
    Object.defineProperty(w, 'textItem', {
      get: () => {
        if (data.kind !== 'text') throw fail('The requested property does not exist.');
        return textItem(data);
      },
    });
    Object.defineProperty(w, 'layers', {
      get: () => {
        if (data.kind !== 'group') return undefined;
        return collection(data.layers);
      },
    });
    w.translate = (dx, dy) => {
      const x = dx === undefined ? 0 : Number(typeof dx === 'object' ? dx.value : dx);
      const y = dy === undefined ? 0 : Number(typeof dy === 'object' ? dy.value : dy);
      if (!Number.isFinite(x) || !Number.isFinite(y)) throw fail('Illegal argument - translate');
      data.x = (data.x || 0) + x;
      data.y = (data.y || 0) + y;
    };
    wrappers.set(data, w);
    return w;
  }

  function collection(list) {
    const c = { length: list.length };
    list.forEach((l, i) => { c[i] = wrap(l); });
    return c;
  }

  const doc = {};
  Object.defineProperty(doc, 'layers', { get: () => collection(document.layers) });
  Object.defineProperty(doc, 'activeLayer', {
    get: () => {
      const l = document.active == null ? null : byId(document.active);
      if (!l) throw fail('No such element');
      return wrap(l);
    },
    set: (w) => { document.active = w.id; },
  });

  const app = {};
  Object.defineProperty(app, 'activeDocument', {
    get: () => {
      if (!document || document.closed) throw fail('General Photoshop error occurred. No such element');
      return doc;
    },
  });
  app.displayDialogs = 'ALL';

  function SolidColor() {
    const rgb = { red: 0, green: 0, blue: 0 };
    Object.defineProperty(rgb, 'hexValue', {
      get: () => [rgb.red, rgb.green, rgb.blue].map((p) => p.toString(16).padStart(2, '0')).join('').toUpperCase(),
      set: (h) => {
        rgb.red = parseInt(h.slice(0, 2), 16);
        rgb.green = parseInt(h.slice(2, 4), 16);
        rgb.blue = parseInt(h.slice(4, 6), 16);
      },
    });
    this.rgb = rgb;
  }
  function UnitValue(value, unit) { this.value = Number(value); this.type = unit; }
  const LayerKind = { TEXT: 'LayerKind.TEXT', NORMAL: 'LayerKind.NORMAL' };
  const DialogModes = { NO: 'DialogModes.NO', ALL: 'DialogModes.ALL', ERROR: 'DialogModes.ERROR' };

  const charIDToTypeID = (s) => CHAR_IDS[s] || 'c:' + s;
  const stringIDToTypeID = (s) => s;

  function targetsActive(ref, cls) {
    return ref.parts.some((p) => p.cls === cls && p.type === 'ordinal' && p.value === 'targetEnum');
  }

  function layerDescriptor(l) {
    const d = new ActionDescriptor();
    d.putString('name', l.name);
    d.putInteger('layerID', l.id);
    if (l.kind === 'text') {
      const key = new ActionDescriptor();
      key.putString('textKey', l.text);
      const list = new ActionList();
      for (const r of l.styles || []) {
        const rd = new ActionDescriptor();
        rd.putInteger('from', r.from);
        rd.putInteger('to', r.to);
        const sd = new ActionDescriptor();
        sd.putString('fontPostScriptName', r.style.font || 'Font');
        sd.putDouble('size', r.style.size || l.size || 12);
        rd.putObject('textStyle', 'textStyle', sd);
        list.putObject('textStyleRange', rd);
      }
      key.putList('textStyleRange', list);
      d.putObject('textKey', 'textKey', key);
    }
    return d;
  }

  function executeActionGet(ref) {
    const prop = ref.parts.find((p) => p.property !== undefined);
    if (targetsActive(ref, 'document')) {
      if (!document || document.closed) throw fail('General Photoshop error occurred. No document');
      const d = new ActionDescriptor();
      d.putInteger('numberOfLayers', allLayers(document.layers, []).length);
      if (prop && prop.property !== 'numberOfLayers') throw fail('property ' + prop.property + ' unknown');
      return d;
    }
    if (targetsActive(ref, 'layer')) {
      const l = document && document.active != null ? byId(document.active) : null;
      if (!l) throw fail('General Photoshop error occurred. No target layer');
      return layerDescriptor(l);
    }
    throw fail('executeActionGet: unsupported reference');
  }

  function executeAction(event, desc, mode) {
    if (!document || document.closed) throw fail('General Photoshop error occurred. No document');
    if (event === 'select') {
      stats.selects += 1;
      stats.lastSelectDialogs = mode;
      stats.lastSelectMakeVisible = desc.hasKey('makeVisible') ? desc.getBoolean('makeVisible') : undefined;
      const ref = desc.getReference('null');
      const part = ref.parts.find((p) => p.cls === 'layer' && p.name !== undefined);
      if (!part) throw fail('select: unsupported reference');
      const l = allLayers(document.layers, []).find((x) => x.name === part.name);
      if (!l) throw fail('The command “Select” is not currently available.');
      document.active = l.id;
      return new ActionDescriptor();
    }
    if (event === 'set') {
      const ref = desc.getReference('null');
      if (!targetsActive(ref, 'layer')) throw fail('set: unsupported reference');
      const l = byId(document.active);
      if (!l || l.kind !== 'text') throw fail('set: target is not a text layer');
      const to = desc.get('to', 'object');
      if (to.cls !== 'textLayer') throw fail('set: class ' + to.cls + ' is not textLayer');
      l.text = to.d.getString('textKey');
      const list = to.d.hasKey('textStyleRange') ? to.d.getList('textStyleRange') : null;
      if (list) {
        l.styles = [];
        for (let i = 0; i < list.count; i += 1) {
          const rd = list.getObjectValue(i);
          const sd = rd.getObjectValue('textStyle');
          l.styles.push({ from: rd.getInteger('from'), to: rd.getInteger('to'),
            style: { font: sd.getString('fontPostScriptName'), size: sd.getDouble('size') } });
        }
      }
      return new ActionDescriptor();
    }
    throw fail('executeAction: unsupported event ' + event);
  }

  const globals = {
    app, SolidColor, UnitValue, LayerKind, DialogModes, ActionReference, ActionDescriptor,
    ActionList, charIDToTypeID, stringIDToTypeID, executeAction, executeActionGet,
  };
  return { globals, stats };
}

// Runs `code` against `document` (changed in place). Returns {ok: true, result} with the
// script's completion value as text, or {ok: false, message} for an uncaught error.
function runScript(code, document) {
  const { globals, stats } = createPhotoshop(document);
  // ECMAScript 3 reads U+2028 / U+2029 as line breaks, which end a string literal.
  if (/[\u2028\u2029]/.test(code)) {
    return { ok: false, message: 'SyntaxError: Unterminated string constant', stats };
  }
  const context = vm.createContext({});
  vm.runInContext('delete this.JSON; delete String.prototype.trim; delete Array.prototype.indexOf;' +
    ' delete Array.prototype.forEach; delete Array.prototype.map;', context);
  Object.assign(context, globals);
  try {
    const value = vm.runInContext(code, context, { timeout: 5000 });
    return { ok: true, result: value === undefined ? 'undefined' : String(value), stats };
  } catch (e) {
    return { ok: false, message: e && e.message !== undefined ? String(e.message) : String(e), stats };
  }
}

module.exports = { runScript };
