// The plug-in's link to the back end's bridge: registration, commands by WebSocket
// push with HTTP polling as the fallback, acknowledgements, one result per command,
// file fetches through /bridge/file and de-duplication of commands that arrive twice.
//
// Plain JavaScript without any host import: the panel passes the host's WebSocket
// and fetch, and an executor that runs one command (the Photoshop adapter). The same
// module runs under Node in the test simulator.
'use strict';

const DEFAULTS = {
  httpBase: 'http://127.0.0.1:8787',
  wsUrl: 'ws://127.0.0.1:8788',
  deviceId: '',
  pluginVersion: '',
  mode: 'ws',          // 'ws': push with polling as fallback; 'poll': HTTP only
  registerMs: 20000,   // the bridge counts a registration as fresh for 30 s
  pollMs: 500,         // poll interval while no WebSocket is open; 0: none
  idlePollMs: 2000,    // poll interval while one is open (commands moved off the push path); 0: none
  reconnectMs: 2000,   // wait before a new WebSocket attempt
  concurrency: 1,      // commands executed at the same time (Photoshop runs one modal task)
  rememberIds: 1000,   // command ids kept for de-duplication
  resendWindowMs: 10000,  // results sent over a socket that then closed are posted again
  resultRetries: 3,
  retryMs: 500,
};

function messageText(data) {
  if (typeof data === 'string') return data;
  if (data instanceof ArrayBuffer) return new TextDecoder().decode(new Uint8Array(data));
  if (ArrayBuffer.isView(data)) return new TextDecoder().decode(data);
  return String(data);
}

// Every path a payload names for fetching: "file_paths", "file_path", "layers[].file_path".
function payloadFilePaths(payload) {
  const out = [];
  if (!payload || typeof payload !== 'object') return out;
  if (Array.isArray(payload.file_paths)) {
    for (const p of payload.file_paths) if (p) out.push(String(p));
  }
  if (payload.file_path) out.push(String(payload.file_path));
  if (Array.isArray(payload.layers)) {
    for (const l of payload.layers) {
      if (l && typeof l === 'object' && l.file_path) out.push(String(l.file_path));
    }
  }
  return out;
}

// An error whose text and details become a failed result.
class CommandError extends Error {
  constructor(message, details) {
    super(message);
    this.details = details;
  }
}

function failureOf(error) {
  const result = { ok: false, error: (error && error.message) || String(error) };
  if (error && error.details && typeof error.details === 'object') result.details = error.details;
  return result;
}

// What an executor returned, as a result object the bridge reads.
function resultOf(value) {
  if (value === undefined || value === null) return { ok: true };
  if (typeof value !== 'object' || Array.isArray(value)) return { ok: true, value };
  return value;
}

// options: see DEFAULTS, plus
//   WebSocket, fetch       the host's implementations (required; WebSocket unless mode 'poll')
//   execute(command, ctx)  runs one command; resolves to its result, throws to fail.
//                          ctx.fetchFile(path) resolves to {bytes: Uint8Array, contentType}
//                          ctx.via is 'ws' or 'poll'
//   accept(command, via)   optional: 'run' (default), 'ack-only' (acknowledge, never run) or
//                          'drop' (neither acknowledge nor remember)
//   on: {registered(via), state(status), command(command, via), duplicate(command, via, stage),
//        result(id, result), message(msg), error(text)}   optional hooks
function createTransport(options) {
  const o = Object.assign({}, DEFAULTS, options);
  const on = o.on || {};
  const emit = (name, ...args) => {
    if (typeof on[name] === 'function') {
      try { on[name](...args); } catch (e) { /* a hook never breaks the transport */ }
    }
  };

  let running = false;
  let ws = null;
  let wsOpen = false;
  let reconnectTimer = null;
  let registerTimer = null;
  let registeredOnce = false;
  let wakePoll = null;
  const seen = new Map();  // id -> {stage: 'held'|'queued'|'running'|'done', result, doneAt}
  const queue = [];
  let active = 0;
  const status = { ws_open: false, last_registered_at: 0, commands_run: 0, last_error: '' };

  const setError = (text) => {
    status.last_error = text;
    emit('error', text);
    emit('state', Object.assign({}, status));
  };

  async function http(method, path, body) {
    const init = { method, headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return o.fetch(o.httpBase + path, init);
  }

  async function httpJson(method, path, body) {
    const res = await http(method, path, body);
    const text = await res.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { /* leave null */ }
    if (!res.ok) throw new Error((parsed && parsed.error) || ('HTTP ' + res.status));
    return parsed;
  }

  function wsSend(message) {
    if (!ws || !wsOpen) return false;
    try {
      ws.send(JSON.stringify(message));
      return true;
    } catch (e) {
      return false;
    }
  }

  const registration = () => ({ device_id: o.deviceId, plugin_version: o.pluginVersion });

  function markRegistered(via) {
    status.last_registered_at = Date.now();
    emit('state', Object.assign({}, status));
    if (!registeredOnce) {
      registeredOnce = true;
      emit('registered', via);
    }
  }

  async function register() {
    if (wsSend({ type: 'register', payload: registration() })) return;  // answered by "registered"
    try {
      await httpJson('POST', '/bridge/register', registration());
      markRegistered('http');
    } catch (e) {
      setError('注册失败：' + e.message);
    }
  }

  // ---- files

  async function fetchFile(path) {
    let res;
    try {
      res = await http('GET', '/bridge/file?path=' + encodeURIComponent(path));
    } catch (e) {
      throw new CommandError('无法读取本地结果文件：' + e.message, { file_path: path, stage: 'fetch' });
    }
    const bytes = new Uint8Array(await res.arrayBuffer());
    if (res.status !== 200) {
      let error = 'HTTP ' + res.status;
      try { error = JSON.parse(messageText(bytes)).error || error; } catch (e) { /* keep */ }
      throw new CommandError(error, { file_path: path, stage: 'fetch' });
    }
    return { bytes, contentType: res.headers.get('content-type') || '' };
  }

  // ---- results

  async function postResult(id, result) {
    for (let attempt = 0; ; attempt++) {
      try {
        await httpJson('POST', '/bridge/command-result', { id, result });
        return;
      } catch (e) {
        if (attempt + 1 >= o.resultRetries) {
          setError('结果发送失败：' + e.message);
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, o.retryMs));
      }
    }
  }

  function sendResult(id, result) {
    emit('result', id, result);
    if (wsSend({ type: 'command-result', id, result })) {
      pendingAcks.delete(id);
      return Promise.resolve();
    }
    return postResult(id, result);
  }

  // ---- commands

  function remember(id, entry) {
    seen.set(id, entry);
    while (seen.size > o.rememberIds) seen.delete(seen.keys().next().value);
  }

  function pump() {
    while (active < o.concurrency && queue.length > 0) {
      const { command, via } = queue.shift();
      active++;
      execute(command, via).finally(() => {
        active--;
        pump();
      });
    }
  }

  async function execute(command, via) {
    const entry = seen.get(command.id) || {};
    entry.stage = 'running';
    let result;
    try {
      result = resultOf(await o.execute(command, { via, fetchFile }));
    } catch (e) {
      result = failureOf(e);
    }
    entry.stage = 'done';
    entry.result = result;
    entry.doneAt = Date.now();
    status.commands_run++;
    await sendResult(command.id, result);
  }

  // The bridge takes a command-result as an acknowledgement too, so the ack waits for the
  // next turn of the event loop and is left out when the result has gone out by then: a
  // command answered at once costs one frame, and every other one is acknowledged within
  // milliseconds, far inside the bridge's 5 s.
  const pendingAcks = new Set();
  function acknowledge(id) {
    if (pendingAcks.has(id)) return;
    pendingAcks.add(id);
    setTimeout(() => {
      if (pendingAcks.delete(id)) wsSend({ type: 'command-ack', id });
    }, 0);
  }

  // One arrival of a command, by push or by poll. A command already known is not run
  // again: its result is sent again if it is there, else the running one answers.
  function arrive(command, via) {
    if (!command || typeof command !== 'object' || typeof command.id !== 'string') return;
    if (!command.payload || typeof command.payload !== 'object') command.payload = {};
    emit('command', command, via);
    const known = seen.get(command.id);
    if (known) {
      if (via === 'ws') acknowledge(command.id);
      emit('duplicate', command, via, known.stage);
      if (known.stage === 'done') sendResult(command.id, known.result);
      return;
    }
    const decision = o.accept ? o.accept(command, via) : 'run';
    if (decision === 'drop') return;
    if (via === 'ws') acknowledge(command.id);
    if (decision === 'ack-only') {
      remember(command.id, { stage: 'held' });
      return;
    }
    remember(command.id, { stage: 'queued' });
    queue.push({ command, via });
    pump();
  }

  // ---- WebSocket

  function onMessage(event) {
    let msg;
    try { msg = JSON.parse(messageText(event.data)); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'command') arrive(msg.command, 'ws');
    else if (msg.type === 'registered') markRegistered('ws');
    else emit('message', msg);
  }

  function connect() {
    reconnectTimer = null;
    if (!running || o.mode === 'poll') return;
    let socket;
    try {
      socket = new o.WebSocket(o.wsUrl);
    } catch (e) {
      setError('WebSocket 连接失败：' + e.message);
      scheduleReconnect();
      return;
    }
    ws = socket;
    socket.onopen = () => {
      if (ws !== socket) return;
      wsOpen = true;
      status.ws_open = true;
      emit('state', Object.assign({}, status));
      register();
    };
    socket.onmessage = (event) => { if (ws === socket) onMessage(event); };
    const lost = () => {
      if (ws !== socket) return;
      const wasOpen = wsOpen;
      ws = null;
      wsOpen = false;
      status.ws_open = false;
      emit('state', Object.assign({}, status));
      if (wasOpen) resendRecentResults();
      // Stay registered over HTTP while the socket is down.
      if (wasOpen || !registeredOnce) register();
      if (wakePoll) wakePoll();
      scheduleReconnect();
    };
    socket.onclose = lost;
    socket.onerror = lost;
  }

  function scheduleReconnect() {
    if (running && !reconnectTimer) reconnectTimer = setTimeout(connect, o.reconnectMs);
  }

  // A result written to a socket that closed soon after may never have arrived. The
  // bridge keeps one result per command, so posting it again is harmless.
  function resendRecentResults() {
    const since = Date.now() - o.resendWindowMs;
    for (const [id, entry] of seen) {
      if (entry.stage === 'done' && entry.doneAt >= since) postResult(id, entry.result);
    }
  }

  // ---- polling

  // A wait of the poll loop; a socket that closes ends it at once.
  function sleep(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(done, ms);
      function done() {
        clearTimeout(timer);
        if (wakePoll === done) wakePoll = null;
        resolve();
      }
      wakePoll = done;
    });
  }

  async function pollLoop() {
    while (running) {
      const interval = wsOpen ? o.idlePollMs : o.pollMs;
      if (interval <= 0) {
        await sleep(250);
        continue;
      }
      try {
        const body = await httpJson('GET', '/bridge/commands/next');
        if (body && body.command) {
          arrive(body.command, 'poll');
          continue;  // drain the queue before waiting
        }
      } catch (e) {
        if (!wsOpen) setError('轮询失败：' + e.message);
      }
      await sleep(interval);
    }
  }

  return {
    start() {
      if (running) return;
      running = true;
      if (o.mode === 'poll') {
        register();
      } else {
        connect();
        // A socket that is not open within a moment leaves registration to HTTP.
        setTimeout(() => { if (running && !wsOpen) register(); }, 1000);
      }
      registerTimer = setInterval(register, o.registerMs);
      pollLoop();
    },
    stop() {
      running = false;
      clearInterval(registerTimer);
      if (reconnectTimer) clearTimeout(reconnectTimer);
      reconnectTimer = null;
      if (wakePoll) wakePoll();
      const socket = ws;
      ws = null;
      wsOpen = false;
      if (socket) try { socket.close(); } catch (e) { /* closing anyway */ }
    },
    status: () => Object.assign({}, status),
    // Sends a message of the bridge's WebSocket protocol ("open", "focus", "ping").
    send: (message) => wsSend(message),
    fetchFile,
  };
}

module.exports = { createTransport, payloadFilePaths, CommandError };
