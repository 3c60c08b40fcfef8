// The panel of the Zelvor电商 plug-in: starts the bridge transport with the host's
// WebSocket and fetch and the Photoshop adapter, and shows the connection state.
'use strict';

const PLUGIN_VERSION = "0.9.2";

const { createTransport } = require('./transport.js');
const { createPhotoshopAdapter } = require('./photoshop_adapter.js');

const DEVICE_KEY = 'zelvor.device_id';

// A random id kept across sessions, so the back end sees the same Photoshop.
function deviceId() {
  let id = '';
  try { id = localStorage.getItem(DEVICE_KEY) || ''; } catch (e) { /* no storage */ }
  if (!id) {
    const bytes = new Uint8Array(16);
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    id = 'ps-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    try { localStorage.setItem(DEVICE_KEY, id); } catch (e) { /* kept for this session only */ }
  }
  return id;
}

const el = (id) => document.getElementById(id);

function showState(status) {
  const fresh = status.last_registered_at && Date.now() - status.last_registered_at < 30000;
  const state = el('state');
  state.textContent = status.ws_open ? '已连接' : fresh ? '已连接（轮询）' : '未连接';
  state.className = status.ws_open || fresh ? 'on' : 'off';
  el('count').textContent = String(status.commands_run);
  el('error').textContent = status.ws_open || fresh ? '' : status.last_error;
}

const WORKFLOW_NAMES = {
  'gpt-image': 'AI 生图', 'detail-page': '详情页', 'batch-cutout': '批量抠图', 'script-editor': '脚本',
  'artboard-batch': '画板批量', 'multi-reference': '多图参考', 'color-background': '换背景色',
  'white-background': '白底图', 'image-layer-split': 'AI 拆层', 'spreadsheet-batch': '表格批量',
  'inpaint': '局部重绘', 'outpaint': '扩图', 'template': '模板批量',
};

// The front end's open requests: shown in the panel when their time grows.
function watchOpenRequests(httpBase) {
  let lastOpen = 0;
  setInterval(async () => {
    try {
      const res = await fetch(httpBase + '/bridge/photoshop');
      const body = await res.json();
      if (body.open_requested_at > lastOpen) {
        lastOpen = body.open_requested_at;
        el('workflow').textContent = WORKFLOW_NAMES[body.workflow] || body.workflow;
      }
    } catch (e) {
      /* the transport shows the connection state */
    }
  }, 2000);
}

function start() {
  el('version').textContent = PLUGIN_VERSION;
  const adapter = createPhotoshopAdapter({ photoshop: require('photoshop'), uxp: require('uxp') });
  let transport = null;
  const run = () => {
    transport = createTransport({
      WebSocket,
      fetch,
      deviceId: deviceId(),
      pluginVersion: PLUGIN_VERSION,
      execute: adapter.execute,
      on: { state: showState, error: () => showState(transport.status()) },
    });
    transport.start();
  };
  run();
  el('reconnect').addEventListener('click', () => {
    transport.stop();
    run();
  });
  setInterval(() => showState(transport.status()), 5000);
  watchOpenRequests('http://127.0.0.1:8787');
}

start();
