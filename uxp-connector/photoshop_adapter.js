// Every command the back end and the front end send, as Photoshop calls: the host's
// DOM (app, documents, layers), batchPlay for what the DOM lacks, and the plug-in's own
// folders for files. Input files come only through ctx.fetchFile (the bridge's
// /bridge/file); outputs are written into the plug-in's data folder and their native
// paths returned. The only module that touches the host.
'use strict';

const { CommandError, payloadFilePaths } = require('./transport.js');

function baseName(p) {
  const parts = String(p).split(/[\\/]/);
  return parts[parts.length - 1] || 'file';
}

// A name that is safe inside the plug-in's folders.
function safeName(name) {
  const cleaned = String(name).replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').slice(-120);
  return cleaned && cleaned !== '.' && cleaned !== '..' ? cleaned : 'file';
}

function createPhotoshopAdapter({ photoshop, uxp }) {
  const { app, core, action, constants } = photoshop;
  const lfs = uxp.storage.localFileSystem;
  const formats = uxp.storage.formats;

  const modal = (name, fn) => core.executeAsModal(fn, { commandName: name });
  const play = (descriptors) => action.batchPlay(descriptors, {});

  async function subfolder(root, name) {
    try {
      return await root.getEntry(name);
    } catch (e) {
      return root.createFolder(name);
    }
  }

  // Copies a file from the back end into the plug-in's temporary folder.
  async function localCopy(ctx, filePath) {
    const file = await ctx.fetchFile(filePath);
    const folder = await subfolder(await lfs.getTemporaryFolder(), 'incoming');
    const entry = await folder.createFile(safeName(Date.now() + '-' + baseName(filePath)), { overwrite: true });
    await entry.write(file.bytes.buffer.slice(file.bytes.byteOffset, file.bytes.byteOffset + file.bytes.byteLength),
      { format: formats.binary });
    return entry;
  }

  async function outputFile(name) {
    const folder = await subfolder(await lfs.getDataFolder(), 'output');
    return folder.createFile(safeName(name), { overwrite: true });
  }

  function documentById(id) {
    const docs = app.documents;
    for (let i = 0; i < docs.length; i++) if (String(docs[i].id) === String(id)) return docs[i];
    throw new CommandError('找不到文档 ' + id + '，可能已被关闭', { stage: 'document' });
  }

  function layerById(layers, id) {
    for (let i = 0; i < layers.length; i++) {
      const layer = layers[i];
      if (String(layer.id) === String(id)) return layer;
      if (layer.layers) {
        const found = layerById(layer.layers, id);
        if (found) return found;
      }
    }
    return null;
  }

  function requireLayer(doc, id) {
    const layer = layerById(doc.layers, id);
    if (!layer) throw new CommandError('找不到图层 ' + id, { stage: 'layer' });
    return layer;
  }

  async function targetDocument(payload) {
    const width = Number(payload.width) || 0;
    const height = Number(payload.height) || 0;
    if (payload.target === 'new-document' || !app.activeDocument) {
      return app.documents.add({
        width: width || 2000, height: height || 2000, resolution: 72,
        mode: constants.NewDocumentMode.RGB, fill: constants.DocumentFill.TRANSPARENT,
      });
    }
    return app.activeDocument;
  }

  // Places a local file as a new layer of the active document.
  async function place(entry, name) {
    const token = await lfs.createSessionToken(entry);
    await play([{ _obj: 'placeEvent', null: { _path: token, _kind: 'local' },
      freeTransformCenterState: { _enum: 'quadCenterState', _value: 'QCSAverage' },
      _options: { dialogOptions: 'dontDisplay' } }]);
    const layer = app.activeDocument.activeLayers[0];
    if (layer && name) layer.name = name;
    return layer;
  }

  function describeLayer(layer, depth, budget, maxDepth) {
    budget.left--;
    const out = { id: layer.id, name: layer.name, kind: String(layer.kind), visible: layer.visible };
    try {
      const b = layer.bounds;
      out.bounds = { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
    } catch (e) { /* groups without pixels */ }
    if (layer.kind === constants.LayerKind.TEXT) {
      try { out.text = layer.textItem.contents; } catch (e) { /* older hosts */ }
    }
    out.is_smart_object = layer.kind === constants.LayerKind.SMARTOBJECT;
    if (layer.layers && depth < maxDepth) {
      out.children = [];
      for (let i = 0; i < layer.layers.length && budget.left > 0; i++) {
        out.children.push(describeLayer(layer.layers[i], depth + 1, budget, maxDepth));
      }
    }
    return out;
  }

  const handlers = {
    'import-results': (p, ctx) => modal('导入生成结果', async () => {
      const doc = await targetDocument(p);
      const names = [];
      for (const filePath of payloadFilePaths(p)) {
        const layer = await place(await localCopy(ctx, filePath), baseName(filePath).replace(/\.[^.]*$/, ''));
        if (layer) names.push(layer.name);
      }
      return { ok: true, document_id: doc.id, layers: names };
    }),

    'import-layer-stack': (p, ctx) => modal('导入拆层结果', async () => {
      const doc = await targetDocument(p);
      const group = await doc.createLayerGroup({ name: p.group_name || 'AI 拆层' });
      const layers = Array.isArray(p.layers) ? p.layers : [];
      // The first entry is the top layer: place bottom-up so each lands above the last.
      for (let i = layers.length - 1; i >= 0; i--) {
        const l = layers[i];
        if (!l || !l.file_path) continue;
        const layer = await place(await localCopy(ctx, l.file_path), l.name || baseName(l.file_path));
        if (layer) layer.move(group, constants.ElementPlacement.PLACEINSIDE);
      }
      return { ok: true, document_id: doc.id, group_name: group.name };
    }),

    'export-active-layer': (p) => modal('导出当前图层', async () => {
      const doc = app.activeDocument;
      if (!doc || doc.activeLayers.length === 0) throw new CommandError('请先在 Photoshop 中选中一个图层');
      const layer = doc.activeLayers[0];
      const copy = await app.documents.add({ width: doc.width, height: doc.height, resolution: doc.resolution,
        mode: constants.NewDocumentMode.RGB, fill: constants.DocumentFill.TRANSPARENT });
      await layer.duplicate(copy);
      const entry = await outputFile(`layer-${p.slot || 'export'}-${Date.now()}.png`);
      await copy.saveAs.png(entry, {}, true);
      await copy.closeWithoutSaving();
      return { ok: true, file_path: entry.nativePath, slot: p.slot, name: layer.name };
    }),

    'export-document-canvas': () => modal('导出画布', async () => {
      const doc = app.activeDocument;
      if (!doc) throw new CommandError('Photoshop 中没有打开的文档');
      const entry = await outputFile(`canvas-${Date.now()}.png`);
      await doc.saveAs.png(entry, {}, true);
      return { ok: true, file_path: entry.nativePath, width: doc.width, height: doc.height };
    }),

    'open-psd': (p, ctx) => modal('打开模板', async () => {
      const doc = await app.open(await localCopy(ctx, p.file_path));
      return { ok: true, document_id: doc.id, document_name: doc.name, width: doc.width, height: doc.height };
    }),

    'list-layers': async (p) => {
      const doc = documentById(p.document_id);
      const maxDepth = Number(p.max_depth) || 6;
      const budget = { left: Number(p.max_count) || 500 };
      const layers = [];
      for (let i = 0; i < doc.layers.length && budget.left > 0; i++) {
        layers.push(describeLayer(doc.layers[i], 1, budget, maxDepth));
      }
      return { ok: true, layers, truncated: budget.left <= 0 };
    },

    'replace-smart-object': (p, ctx) => modal('替换智能对象', async () => {
      const doc = documentById(p.document_id);
      app.activeDocument = doc;
      requireLayer(doc, p.layer_id);
      const token = await lfs.createSessionToken(await localCopy(ctx, p.file_path));
      await play([
        { _obj: 'select', _target: [{ _ref: 'layer', _id: Number(p.layer_id) }], makeVisible: false },
        { _obj: 'placedLayerReplaceContents', null: { _path: token, _kind: 'local' } },
      ]);
      return { ok: true };
    }),

    'set-text-layer': (p) => modal('替换文字', async () => {
      const doc = documentById(p.document_id);
      const layer = requireLayer(doc, p.layer_id);
      if (layer.textItem) {
        layer.textItem.contents = String(p.text);
        return { ok: true, fallback: false };
      }
      // Hosts without the text DOM: set the text key; its style runs may be lost.
      app.activeDocument = doc;
      await play([
        { _obj: 'select', _target: [{ _ref: 'layer', _id: Number(p.layer_id) }], makeVisible: false },
        { _obj: 'set', _target: [{ _ref: 'textLayer', _enum: 'ordinal', _value: 'targetEnum' }],
          to: { _obj: 'textLayer', textKey: String(p.text) } },
      ]);
      return { ok: true, fallback: true };
    }),

    'save-psd-as': (p) => modal('保存 PSD', async () => {
      const doc = documentById(p.document_id);
      const entry = await outputFile(baseName(p.file_path || doc.name || 'document.psd'));
      await doc.saveAs.psd(entry, { embedColorProfile: true, maximizeCompatibility: true }, true);
      return { ok: true, plugin_path: entry.nativePath, format: 'psd' };
    }),

    'close-document': (p) => modal('关闭文档', async () => {
      await documentById(p.document_id).closeWithoutSaving();
      return { ok: true };
    }),
  };

  return {
    async execute(command, ctx) {
      const handler = handlers[command.type];
      if (!handler) throw new CommandError('插件不支持该命令：' + command.type, { stage: 'dispatch' });
      return handler(command.payload || {}, ctx);
    },
    commandTypes: Object.keys(handlers),
  };
}

module.exports = { createPhotoshopAdapter };
