// Feedback and the update check of the fake gateway.
// Feedback needs a session of the account module (its bearer token); accepted messages
// are kept and listed by GET /v1/feedback/received (a test aid, not a gateway call).
// Knobs (POST /__control/state):
//   latest_version "0.11.0" (default)   the newest version the update check knows
'use strict';

// -1, 0 or 1 as dotted version `a` is older, the same or newer than `b`.
function compareVersions(a, b) {
  const pa = String(a).split('.').map(Number), pb = String(b).split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d) return Math.sign(d);
  }
  return 0;
}

module.exports = function register(gw) {
  const received = [];
  gw.onReset(() => { received.length = 0; });

  gw.route('POST', '/v1/feedback', (ctx) => {
    const user = gw.sessionUser && gw.sessionUser(ctx);
    if (!user) return { status: 401, json: { error: '登录已过期，请重新登录' } };
    const { content } = ctx.json || {};
    if (!content) return { status: 400, json: { error: '反馈内容为空' } };
    received.push({ ...ctx.json, email: user.email });
    return { json: { ok: true, id: 'fb-' + received.length, message: '感谢反馈' } };
  });

  gw.route('GET', '/v1/feedback/received', () => ({ json: received }));

  gw.route('GET', '/api/v1/updates/check', (ctx) => {
    const current = ctx.query.current_version;
    if (!current || !ctx.query.platform) return { status: 400, json: { error: '缺少版本参数' } };
    const latest = gw.state.latest_version || '0.11.0';
    if (compareVersions(latest, current) <= 0) return { json: { update_available: false, latest_version: latest } };
    return { json: { update_available: true, latest_version: latest,
      download_url: '{{base}}/media/Zelvor-' + latest + '.dmg',
      release_notes: '修复已知问题，提升生成速度', file_size_mb: 182.4 } };
  });
};
