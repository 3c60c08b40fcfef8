// Image endpoints of the fake gateway: text to image, reference generation (direct
// images or an asynchronous task) and task status. Knobs (POST /__control/state):
//   edits_mode "url" (default) | "b64" | "task"   how /v1/images/edits answers
//   task_polls N (default 1)   task-status polls that answer "running" before "completed"
//   generation_width, generation_height   size of generated images when "size" is "auto"
'use strict';

function sizeOf(text, state) {
  const m = /^(\d+)x(\d+)$/.exec(String(text || ''));
  if (m) return [Number(m[1]), Number(m[2])];
  return [state.generation_width || 1024, state.generation_height || 1024];
}

module.exports = function register(gw) {
  const tasks = new Map();  // task id -> {polls, count, alpha}
  let counter = 0;
  gw.onReset(() => { tasks.clear(); counter = 0; });

  const mediaItem = (ctx, width, height, alpha) => {
    const name = 'gen-' + (++counter) + '.png';
    return { url: ctx.base + gw.putMedia(name, gw.png(width, height, { alpha })) };
  };

  gw.route('POST', '/v1/images/generations', (ctx) => {
    const body = ctx.json || {};
    const [w, h] = sizeOf(body.size, gw.state);
    const n = Math.max(1, Number(body.n) || 1);
    const b64 = gw.png(w, h, { alpha: !!body.transparent_background }).toString('base64');
    return { json: { created: Math.floor(Date.now() / 1000),
      data: Array.from({ length: n }, () => ({ b64_json: b64 })) } };
  });

  gw.route('POST', '/v1/images/edits', (ctx) => {
    const field = (name) => {
      const p = (ctx.parts || []).find((x) => x.name === name && x.text !== null);
      return p ? p.text : undefined;
    };
    const [w, h] = sizeOf(field('size'), gw.state);
    const n = Math.max(1, Number(field('n')) || 1);
    const alpha = field('transparent_background') === 'true';
    const mode = gw.state.edits_mode || 'url';
    if (mode === 'task') {
      const id = 'task-' + (++counter);
      tasks.set(id, { polls: 0, n, w, h, alpha });
      return { json: { task_id: id, status: 'queued' } };
    }
    if (mode === 'b64') {
      const b64 = gw.png(w, h, { alpha }).toString('base64');
      return { json: { data: Array.from({ length: n }, () => ({ b64_json: b64 })) } };
    }
    return { json: { data: Array.from({ length: n }, () => mediaItem(ctx, w, h, alpha)) } };
  });

  gw.route('GET', '/v1/skills/task-status', (ctx) => {
    const task = tasks.get(ctx.query.task_id || '');
    if (!task) return { status: 404, json: { error: 'task not found' } };
    task.polls += 1;
    const before = gw.state.task_polls === undefined ? 1 : Number(gw.state.task_polls);
    if (task.polls <= before) return { json: { task_id: ctx.query.task_id, state: 'running' } };
    return { json: { task_id: ctx.query.task_id, state: 'completed',
      result: { images: Array.from({ length: task.n }, () => mediaItem(ctx, task.w, task.h, task.alpha)) } } };
  });
};
