#!/usr/bin/env node
// A fake of the remote gateway over HTTPS (Node's built-in https only), for tests that
// drive the back end's real gateway calls: real sockets, real TLS, real libcurl.
//
// Usage: node fake_gateway.js --cert server.pem --key server.key [--port N] [--control-port M]
// Port 0 (the default) takes a free port. Prints, once both listen:
//   [fake-gateway] READY port=N control_port=M
// The gateway answers on https://127.0.0.1:N (and https://localhost:N, a second host
// name on the same server). The control port M is plain HTTP on 127.0.0.1: paths under
// /__control/ drive the fake, every other path is served like the gateway (so a test
// can hand out plain-http result URLs).
//
// ---- Endpoint modules --------------------------------------------------------------
// Every file tests/peers/gateway/*.js is loaded at start, in name order. Each owns the
// endpoints of one area and exports one function:
//   module.exports = function register(gw) { gw.route('POST', '/v1/x', handler); };
// gw.route(method, path, handler): path is an exact text (no query) or a RegExp whose
//   groups land in ctx.params. Two modules must not claim the same route (start fails).
// gw.onReset(fn): fn runs on every /__control/reset (clear the module's own state).
// gw.state: a plain object tests set through /__control/state (module knobs), emptied
//   on reset. gw.putMedia(name, bytes, type) stores bytes served at GET /media/{name}
//   and returns that path. gw.png(w, h, {alpha, rgb}), gw.jpeg(), gw.webp(), gw.gif():
//   image bytes. gw.requests: what was received so far (below).
// handler(ctx) returns an answer (or a Promise of one). ctx has method, path, query
//   (object of first values), params, headers (lower-case names), scheme ("https" or
//   "http"), host (the Host header), base ("{scheme}://{host}"), body (Buffer), text,
//   json (parsed body or undefined), parts (multipart parts or undefined), record (the
//   entry of gw.requests for this request).
//
// ---- Answers -----------------------------------------------------------------------
// An answer (from a handler or a script) is an object:
//   status (200), headers ({}), and one body: json (any JSON value), text, b64 (bytes as
//   Base64), png ({width, height, alpha, rgb}), image ("jpeg" | "webp" | "gif");
//   content_type overrides the type the body form implies;
//   delay_ms: wait this long before answering;
//   fail: "reset" (TCP reset instead of an answer), "close" (close without an answer),
//         "hang" (never answer; ended by reset), "truncate" (send the headers and half
//         of the body, then close).
// In json and text values "{{base}}" becomes the request's own base, "{{gateway}}"
// https://127.0.0.1:N, "{{other}}" https://localhost:N and "{{plain}}"
// http://127.0.0.1:M.
//
// ---- Test control (plain HTTP on the control port, JSON bodies) --------------------
// POST /__control/reset             forget scripts, requests, media, state; end hung answers
// POST /__control/script            {method, path, answers: [answer...], repeat, query}
//        the next requests to (method, path) get these answers in order, before any
//        module handler; with repeat true the last one stays; query (object) narrows
//        the match to requests whose query has those values. Later scripts for the same
//        route and query replace earlier ones.
// POST /__control/state             merge the body into gw.state
// POST /__control/media             {name, ...answer body form} -> {path}
// GET  /__control/requests[?path=P] [{seq, method, path, query, scheme, host, headers,
//        raw_headers (name, value, ... as sent, duplicates kept), body_size, text (UTF-8
//        body up to 1 MiB), json, parts: [{name, filename, content_type, size, sha256,
//        text}]}] in arrival order
// Unknown gateway paths answer 404 {"error": "fake gateway: no route ..."}.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');
const zlib = require('zlib');

const { arg, tlsOptions } = require('./peer_args');

// ---- images --------------------------------------------------------------------------
const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
const pngCache = new Map();
// A PNG of one colour; with alpha the top-left pixel is fully transparent.
function png(width, height, opts = {}) {
  const alpha = !!opts.alpha;
  const rgb = opts.rgb || [40, 120, 200];
  const key = [width, height, alpha, rgb.join(',')].join('/');
  if (pngCache.has(key)) return pngCache.get(key);
  const channels = alpha ? 4 : 3;
  const row = Buffer.alloc(1 + width * channels);
  for (let x = 0; x < width; x++) {
    row[1 + x * channels] = rgb[0];
    row[2 + x * channels] = rgb[1];
    row[3 + x * channels] = rgb[2];
    if (alpha) row[4 + x * channels] = 255;
  }
  const raw = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y++) row.copy(raw, y * row.length);
  if (alpha) raw[4] = 0;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = alpha ? 6 : 2;
  const out = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  if (pngCache.size > 16) pngCache.clear();
  pngCache.set(key, out);
  return out;
}
// 40x30 pictures made once with a reference imaging library.
const FIXED = {
  jpeg: ['image/jpeg', '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wAARCAAeACgDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDnqKKK8k/QwooooAKKKKACiiigAooooAKKKKAP/9k='],
  webp: ['image/webp', 'UklGRkwAAABXRUJQVlA4IEAAAAAwAwCdASooAB4APm02l0ikIyIhJWgAgA2JZwB2AABX8FvAAP7tTd//WoRhzOb//64D/5wH/zgP5bwQwkzYAAAA'],
  gif: ['image/gif', 'R0lGODdhKAAeAIEAAMgyMgAAAAAAAAAAACwAAAAAKAAeAEAIOgABCBxIsKDBgwgTKlzIsKHDhxAjSpxIsaLFixgzatzIsaPHjyBDihxJsqTJkyhTqlzJsqXLlzAxBgQAOw=='],
};
const fixedImage = (kind) => Buffer.from(FIXED[kind][1], 'base64');

// ---- multipart -------------------------------------------------------------------------
function parseMultipart(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return undefined;
  const delim = Buffer.from('--' + (m[1] || m[2]).trim());
  const parts = [];
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    pos += delim.length;
    if (body.slice(pos, pos + 2).toString() === '--') break;
    pos += 2;  // CRLF after the delimiter
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) break;
    const head = body.slice(pos, headEnd).toString('utf8');
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4);
    if (next < 0) break;
    const data = body.slice(headEnd + 4, next);
    const disp = /content-disposition:[^\r\n]*/i.exec(head);
    const name = disp && /name="([^"]*)"/i.exec(disp[0]);
    const filename = disp && /filename="([^"]*)"/i.exec(disp[0]);
    const type = /content-type:\s*([^\r\n]*)/i.exec(head);
    parts.push({
      name: name ? name[1] : '',
      filename: filename ? filename[1] : null,
      content_type: type ? type[1].trim() : null,
      size: data.length,
      sha256: crypto.createHash('sha256').update(data).digest('hex'),
      text: !filename && data.length <= 65536 ? data.toString('utf8') : null,
    });
    pos = next + 2;
  }
  return parts;
}

// ---- the gateway core ------------------------------------------------------------------
const routes = [];
const resetHooks = [];
let scripts = [];
let requests = [];
let media = new Map();
const hung = new Set();
let seq = 0;
const ports = { https: 0, control: 0 };

const gw = {
  state: {},
  get requests() { return requests; },
  route(method, pattern, handler) {
    const key = method.toUpperCase() + ' ' + String(pattern);
    if (routes.some((r) => r.key === key)) throw new Error('route claimed twice: ' + key);
    routes.push({ key, method: method.toUpperCase(), pattern, handler });
  },
  onReset(fn) { resetHooks.push(fn); },
  putMedia(name, bytes, type) {
    media.set(name, { bytes, type: type || 'image/png' });
    return '/media/' + encodeURIComponent(name);
  },
  png,
  jpeg: () => fixedImage('jpeg'),
  webp: () => fixedImage('webp'),
  gif: () => fixedImage('gif'),
};

function substitute(value, ctx) {
  if (typeof value === 'string') {
    return value.replace(/\{\{(base|gateway|other|plain)\}\}/g, (_, k) => ({
      base: ctx.base,
      gateway: 'https://127.0.0.1:' + ports.https,
      other: 'https://localhost:' + ports.https,
      plain: 'http://127.0.0.1:' + ports.control,
    })[k]);
  }
  if (Array.isArray(value)) return value.map((v) => substitute(v, ctx));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = substitute(v, ctx);
    return out;
  }
  return value;
}

// Bodies of answers already rendered, per answer object and base (a scripted answer that
// repeats, say a large Base64 image, is serialised once).
const rendered = new WeakMap();

// The bytes and content type of an answer's body form.
function answerBody(answer, ctx) {
  let byBase = rendered.get(answer);
  if (!byBase) { byBase = new Map(); rendered.set(answer, byBase); }
  if (!byBase.has(ctx.base)) byBase.set(ctx.base, renderBody(answer, ctx));
  return byBase.get(ctx.base);
}

function renderBody(answer, ctx) {
  if (answer.json !== undefined) {
    return [Buffer.from(JSON.stringify(substitute(answer.json, ctx))), 'application/json'];
  }
  if (answer.text !== undefined) {
    return [Buffer.from(substitute(String(answer.text), ctx)), 'text/plain; charset=utf-8'];
  }
  if (answer.b64 !== undefined) return [Buffer.from(answer.b64, 'base64'), 'application/octet-stream'];
  if (answer.png) return [png(answer.png.width || 64, answer.png.height || 64, answer.png), 'image/png'];
  if (answer.image) return [fixedImage(answer.image), FIXED[answer.image][0]];
  if (answer.bytes) return [answer.bytes, 'application/octet-stream'];
  return [Buffer.alloc(0), null];
}

async function send(res, req, answer, ctx) {
  if (answer.delay_ms) await new Promise((r) => setTimeout(r, answer.delay_ms));
  if (answer.fail === 'hang') { hung.add(res); return; }
  if (answer.fail === 'reset') return (req.socket._parent || req.socket).resetAndDestroy();
  if (answer.fail === 'close') return req.socket.destroy();
  const [body, impliedType] = answerBody(answer, ctx);
  const headers = Object.assign({}, answer.headers || {});
  const type = answer.content_type !== undefined ? answer.content_type : impliedType;
  if (type) headers['Content-Type'] = type;
  headers['Content-Length'] = body.length;
  res.writeHead(answer.status || 200, headers);
  if (answer.fail === 'truncate') {
    res.write(body.slice(0, Math.floor(body.length / 2)));
    return setTimeout(() => req.socket.destroy(), 20);
  }
  res.end(body);
}

function takeScript(ctx) {
  const i = scripts.findIndex((s) => s.method === ctx.method && s.path === ctx.path &&
    Object.entries(s.query || {}).every(([k, v]) => ctx.query[k] === String(v)));
  if (i < 0) return null;
  const s = scripts[i];
  if (s.answers.length > 1 || !s.repeat) {
    const a = s.answers.shift();
    if (s.answers.length === 0) scripts.splice(i, 1);
    return a;
  }
  return s.answers[0];
}

function findRoute(ctx) {
  for (const r of routes) {
    if (r.method !== ctx.method) continue;
    if (typeof r.pattern === 'string') {
      if (r.pattern === ctx.path) return r;
    } else {
      const m = r.pattern.exec(ctx.path);
      if (m) { ctx.params = m.slice(1).map((p) => decodeURIComponent(p)); return r; }
    }
  }
  return null;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

async function serveGateway(req, res, scheme) {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://x');
  const query = {};
  for (const [k, v] of url.searchParams) if (!(k in query)) query[k] = v;
  const host = req.headers.host || '';
  const ctx = {
    method: req.method, path: url.pathname, query, params: [], headers: req.headers,
    scheme, host, base: scheme + '://' + host, body, text: body.toString('utf8'),
    json: undefined, parts: undefined, gw,
  };
  const type = req.headers['content-type'] || '';
  if (/json/i.test(type)) { try { ctx.json = JSON.parse(ctx.text); } catch (e) { /* kept as text */ } }
  if (/multipart\/form-data/i.test(type)) ctx.parts = parseMultipart(body, type);
  ctx.record = {
    seq: ++seq, method: ctx.method, path: ctx.path, query, scheme, host,
    headers: req.headers, raw_headers: req.rawHeaders, body_size: body.length,
    text: body.length <= (1 << 20) && !ctx.parts ? ctx.text : null,
    json: ctx.json === undefined ? null : ctx.json, parts: ctx.parts || null,
  };
  requests.push(ctx.record);

  let answer = takeScript(ctx);
  if (!answer) {
    const m = /^\/media\/(.+)$/.exec(ctx.path);
    const stored = m && req.method === 'GET' && media.get(decodeURIComponent(m[1]));
    if (stored) {
      answer = { bytes: stored.bytes, content_type: stored.type };
    } else {
      const route = findRoute(ctx);
      try {
        answer = route ? await route.handler(ctx)
          : { status: 404, json: { error: 'fake gateway: no route ' + ctx.method + ' ' + ctx.path } };
      } catch (e) {
        answer = { status: 500, json: { error: 'fake gateway handler failed: ' + e.message } };
      }
    }
  }
  await send(res, req, answer || { status: 204 }, ctx);
}

function reset() {
  scripts = [];
  requests = [];
  media = new Map();
  gw.state = {};
  for (const res of hung) { try { res.socket && res.socket.destroy(); } catch (e) { /* gone */ } }
  hung.clear();
  for (const fn of resetHooks) fn();
}

async function serveControl(req, res) {
  const url = new URL(req.url, 'http://x');
  const reply = (status, value) => {
    const b = Buffer.from(JSON.stringify(value));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': b.length });
    res.end(b);
  };
  let body = {};
  const raw = await readBody(req);
  if (raw.length) {
    try { body = JSON.parse(raw.toString('utf8')); } catch (e) { return reply(400, { error: 'bad JSON' }); }
  }
  switch (req.method + ' ' + url.pathname) {
    case 'POST /__control/reset':
      reset();
      return reply(200, { ok: true });
    case 'POST /__control/script': {
      const method = String(body.method || 'GET').toUpperCase();
      const answers = Array.isArray(body.answers) ? body.answers : [];
      if (!body.path || !answers.length) return reply(400, { error: 'path and answers needed' });
      const q = JSON.stringify(body.query || {});
      scripts = scripts.filter((s) => !(s.method === method && s.path === body.path &&
        JSON.stringify(s.query || {}) === q));
      scripts.push({ method, path: body.path, query: body.query, answers, repeat: !!body.repeat });
      return reply(200, { ok: true });
    }
    case 'POST /__control/state':
      Object.assign(gw.state, body);
      return reply(200, { ok: true, state: gw.state });
    case 'POST /__control/media': {
      if (!body.name) return reply(400, { error: 'name needed' });
      const [bytes, type] = answerBody(body, { base: '' });
      return reply(200, { path: gw.putMedia(body.name, bytes, body.content_type || type) });
    }
    case 'GET /__control/requests': {
      const p = url.searchParams.get('path');
      return reply(200, p ? requests.filter((r) => r.path === p) : requests);
    }
    default:
      return reply(404, { error: 'unknown control call' });
  }
}

// ---- start -----------------------------------------------------------------------------
const moduleDir = path.join(__dirname, 'gateway');
for (const file of fs.readdirSync(moduleDir).filter((f) => f.endsWith('.js')).sort()) {
  require(path.join(moduleDir, file))(gw);
}

const tlsServer = https.createServer(
  tlsOptions(),
  (req, res) => { serveGateway(req, res, 'https'); });
// TLS runs over sockets this plain listener accepts, so a "reset" answer can reset the
// TCP connection underneath (a TLS socket cannot be reset itself).
const tcpServer = net.createServer((socket) => tlsServer.emit('connection', socket));
const controlServer = http.createServer((req, res) => {
  if (req.url.startsWith('/__control/')) serveControl(req, res);
  else serveGateway(req, res, 'http');
});
tlsServer.on('tlsClientError', () => {});  // refused handshakes are expected in TLS tests

tcpServer.listen(Number(arg('port', '0')), '127.0.0.1', () => {
  ports.https = tcpServer.address().port;
  controlServer.listen(Number(arg('control-port', '0')), '127.0.0.1', () => {
    ports.control = controlServer.address().port;
    console.log('[fake-gateway] READY port=' + ports.https + ' control_port=' + ports.control);
  });
});
process.on('SIGTERM', () => process.exit(0));
