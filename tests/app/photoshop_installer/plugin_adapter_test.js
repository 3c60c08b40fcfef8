// The shipped plug-in's Photoshop adapter against a fake host (the DOM objects, batchPlay
// and the plug-in folders it uses, recorded): every command type is handled, files come
// only through ctx.fetchFile, and limits and fallbacks hold.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createPhotoshopAdapter } = require('../../../uxp-connector/photoshop_adapter.js');

const CONTRACT_TYPES = ['open-psd', 'list-layers', 'replace-smart-object', 'set-text-layer', 'save-psd-as',
  'close-document', 'import-results', 'import-layer-stack', 'export-active-layer', 'export-document-canvas'];

function fakeFolder(path) {
  const entries = new Map();
  return {
    nativePath: path,
    async getEntry(name) {
      if (!entries.has(name)) throw new Error('no entry ' + name);
      return entries.get(name);
    },
    async createFolder(name) {
      const f = fakeFolder(path + '/' + name);
      entries.set(name, f);
      return f;
    },
    async createFile(name) {
      const f = { name, nativePath: path + '/' + name, bytes: null, async write(b) { f.bytes = Buffer.from(b); } };
      entries.set(name, f);
      return f;
    },
  };
}

function layer(id, name, kind, extra = {}) {
  return Object.assign({ id, name, kind, visible: true, bounds: { left: 0, top: 0, right: 10, bottom: 10 } }, extra);
}

function fakeHost() {
  const calls = [];
  const constants = {
    LayerKind: { TEXT: 'text', SMARTOBJECT: 'smartObject', GROUP: 'group', PIXEL: 'pixel' },
    NewDocumentMode: { RGB: 'RGBColorMode' }, DocumentFill: { TRANSPARENT: 'transparent' },
    ElementPlacement: { PLACEINSIDE: 'placeInside' },
  };
  const makeDoc = (id, name, layers) => ({
    id, name, width: 800, height: 600, resolution: 72, layers, activeLayers: [],
    async createLayerGroup(o) { const g = layer(900, o.name, 'group', { layers: [] }); this.layers.push(g); return g; },
    saveAs: {
      async psd(entry, options, asCopy) { calls.push(['saveAs.psd', entry.nativePath, asCopy]); },
      async png(entry) { calls.push(['saveAs.png', entry.nativePath]); },
    },
    async closeWithoutSaving() { calls.push(['close', id]); },
  });
  const text = layer(3, '标题', 'text', { textItem: { contents: '旧' } });
  const group = layer(2, '组', 'group', { layers: [text, layer(4, '深', 'group', { layers: [layer(5, '更深', 'pixel')] })] });
  const docs = [makeDoc(7, 'a.psd', [group, layer(6, '产品', 'smartObject')])];
  let placed = 100;
  const app = {
    documents: Object.assign(docs, {
      async add(o) { const d = makeDoc(8 + docs.length, 'new', []); docs.push(d); app.activeDocument = d; calls.push(['add', o]); return d; },
    }),
    activeDocument: docs[0],
    async open(entry) { calls.push(['open', entry.nativePath, entry.bytes.toString()]); return docs[0]; },
  };
  const photoshop = {
    app, constants,
    core: { async executeAsModal(fn, o) { calls.push(['modal', o.commandName]); return fn({}); } },
    action: {
      async batchPlay(descs) {
        calls.push(['batchPlay', descs]);
        for (const d of descs) {
          if (d._obj === 'placeEvent') {
            const l = layer(placed++, 'placed', 'smartObject', { move(target) { target.layers.push(this); } });
            app.activeDocument.layers.push(l);
            app.activeDocument.activeLayers = [l];
          }
        }
        return [];
      },
    },
  };
  const temp = fakeFolder('/tmp/plugin'), data = fakeFolder('/data/plugin');
  const uxp = { storage: { formats: { binary: 'binary' }, localFileSystem: {
    async getTemporaryFolder() { return temp; }, async getDataFolder() { return data; },
    async createSessionToken(entry) { return 'token:' + entry.nativePath; },
  } } };
  return { photoshop, uxp, calls, docs, text };
}

const ctxWith = (files) => ({
  via: 'ws',
  fetched: [],
  async fetchFile(p) {
    this.fetched.push(p);
    if (!(p in files)) throw Object.assign(new Error('无法读取本地结果文件：' + p), { details: { stage: 'fetch' } });
    return { bytes: new Uint8Array(Buffer.from(files[p])), contentType: 'application/octet-stream' };
  },
});

test('every command type of the contract has a handler; others fail by name', async () => {
  const host = fakeHost();
  const adapter = createPhotoshopAdapter(host);
  assert.deepEqual([...adapter.commandTypes].sort(), [...CONTRACT_TYPES].sort());
  await assert.rejects(adapter.execute({ type: 'do-magic', payload: {} }, ctxWith({})),
    (e) => e.message === '插件不支持该命令：do-magic' && e.details.stage === 'dispatch');
});

test('template commands: open through the bridge, list with limits, replace, set text, save, close', async () => {
  const host = fakeHost();
  const a = createPhotoshopAdapter(host);
  const ctx = ctxWith({ '/u/模板.psd': '8BPS-template', '/u/p.png': 'PNG' });
  const run = (type, payload) => a.execute({ type, payload }, ctx);

  const opened = await run('open-psd', { file_path: '/u/模板.psd' });
  assert.deepEqual(opened, { ok: true, document_id: 7, document_name: 'a.psd', width: 800, height: 600 });
  const open = host.calls.find((c) => c[0] === 'open');
  assert.match(open[1], /^\/tmp\/plugin\/incoming\/\d+-模板\.psd$/);
  assert.equal(open[2], '8BPS-template');  // the bytes fetched from the bridge

  const deep = await run('list-layers', { document_id: 7, max_depth: 6, max_count: 500 });
  assert.equal(deep.layers[0].children[1].children[0].name, '更深');
  assert.equal(deep.layers[0].children[0].text, '旧');
  assert.equal(deep.layers[1].is_smart_object, true);
  const shallow = await run('list-layers', { document_id: 7, max_depth: 1, max_count: 500 });
  assert.equal(shallow.layers[0].children, undefined);
  const few = await run('list-layers', { document_id: 7, max_depth: 6, max_count: 2 });
  assert.deepEqual(few.layers.map((l) => l.id), [2]);
  assert.deepEqual(few.layers[0].children.map((l) => l.id), [3]);
  assert.equal(few.truncated, true);

  assert.deepEqual(await run('replace-smart-object', { document_id: 7, layer_id: 6, file_path: '/u/p.png' }), { ok: true });
  const replace = host.calls.filter((c) => c[0] === 'batchPlay').pop()[1];
  assert.deepEqual(replace[0]._target, [{ _ref: 'layer', _id: 6 }]);
  assert.equal(replace[1]._obj, 'placedLayerReplaceContents');
  assert.match(replace[1].null._path, /^token:\/tmp\/plugin\/incoming\/\d+-p\.png$/);
  await assert.rejects(run('replace-smart-object', { document_id: 7, layer_id: 99, file_path: '/u/p.png' }),
    (e) => e.message === '找不到图层 99' && e.details.stage === 'layer');

  assert.deepEqual(await run('set-text-layer', { document_id: 7, layer_id: 3, text: '新品上市' }), { ok: true, fallback: false });
  assert.equal(host.text.textItem.contents, '新品上市');
  delete host.text.textItem;
  assert.deepEqual(await run('set-text-layer', { document_id: 7, layer_id: 3, text: '限时' }), { ok: true, fallback: true });
  assert.equal(host.calls.filter((c) => c[0] === 'batchPlay').pop()[1][1].to.textKey, '限时');

  const saved = await run('save-psd-as', { document_id: 7, file_path: 'C:\\out\\第1行.psd' });
  assert.deepEqual(saved, { ok: true, plugin_path: '/data/plugin/output/第1行.psd', format: 'psd' });
  assert.deepEqual(host.calls.find((c) => c[0] === 'saveAs.psd'), ['saveAs.psd', '/data/plugin/output/第1行.psd', true]);

  assert.deepEqual(await run('close-document', { document_id: 7 }), { ok: true });
  await assert.rejects(run('close-document', { document_id: 70 }), /找不到文档 70/);
  // Only the two input files were ever fetched, and only through the bridge.
  assert.deepEqual([...new Set(ctx.fetched)], ['/u/模板.psd', '/u/p.png']);
});

test('import commands place every file; a layer stack goes into its group bottom-up', async () => {
  const host = fakeHost();
  const a = createPhotoshopAdapter(host);
  const ctx = ctxWith({ '/r/1.png': '1', '/r/2.png': '2', '/r/bg.png': 'b' });
  const res = await a.execute({ type: 'import-results', payload: { file_paths: ['/r/1.png', '/r/2.png'], target: 'new-document', width: 1024, height: 768 } }, ctx);
  assert.equal(res.ok, true);
  assert.deepEqual(res.layers, ['1', '2']);
  assert.deepEqual(host.calls.find((c) => c[0] === 'add')[1].width, 1024);

  const stack = await a.execute({ type: 'import-layer-stack', payload: {
    layers: [{ file_path: '/r/1.png', name: '文字' }, { file_path: '/r/bg.png', name: '背景' }], group_name: 'AI 拆层', width: 10, height: 10,
  } }, ctx);
  assert.equal(stack.group_name, 'AI 拆层');
  const group = host.photoshop.app.activeDocument.layers.find((l) => l.name === 'AI 拆层');
  assert.deepEqual(group.layers.map((l) => l.name), ['背景', '文字']);

  await assert.rejects(a.execute({ type: 'import-results', payload: { file_paths: ['/r/missing.png'] } }, ctx),
    (e) => e.details.stage === 'fetch');
});
