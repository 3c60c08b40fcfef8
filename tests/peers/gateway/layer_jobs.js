// Remote layer jobs of the fake gateway: create a job, poll it, download its layers.
// Knobs (POST /__control/state):
//   layer_job_polls N (default 0)   polls that answer "RUNNING" before "COMPLETED"
//   layer_count N (default 3)       layers of a completed job
'use strict';

module.exports = function register(gw) {
  const jobs = new Map();  // job id -> {polls}
  let counter = 0;
  gw.onReset(() => { jobs.clear(); counter = 0; });

  gw.route('POST', '/v1/layers/jobs', (ctx) => {
    const body = ctx.json || {};
    if (!body.image_base64) return { status: 400, json: { ok: false, error: '缺少图片' } };
    const id = 'job-' + (++counter);
    jobs.set(id, { polls: 0 });
    return { json: { ok: true, job_id: id, service_task_id: 'svc-' + counter } };
  });

  gw.route('GET', /^\/v1\/layers\/jobs\/([^/]+)$/, (ctx) => {
    const id = ctx.params[0];
    const job = jobs.get(id);
    if (!job) return { status: 404, json: { ok: false, error: 'job not found' } };
    job.polls += 1;
    if (job.polls <= Number(gw.state.layer_job_polls || 0)) {
      return { json: { ok: true, status: 'RUNNING' } };
    }
    const count = Number(gw.state.layer_count || 3);
    const layers = [];
    for (let i = count; i >= 1; i--) {  // listed out of order on purpose
      const name = id + '-layer-' + i + '.png';
      layers.push({ order: i, name: 'layer ' + i, filename: 'layer-' + i + '.png',
        url: ctx.base + gw.putMedia(name, gw.png(32, 32, { alpha: true, rgb: [i * 40, 0, 0] })) });
    }
    return { json: { ok: true, status: 'COMPLETED', layers, source: { width: 32, height: 32 },
      semantic_mode: gw.state.semantic_mode || '', engine: 'fake' } };
  });
};
