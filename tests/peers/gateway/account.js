// Account endpoints of the fake gateway: sign-in, registration codes, registration,
// password reset and the profile, with one seeded account. Sessions are bearer tokens
// handed out by login and registration; codes are fixed per kind so tests can use them.
//
// Seeded account: designer@example.com / correct-horse-1, uid 1001 (a number, as the
// gateway sends it), energy balance 120. Registration code "246810", reset code
// "135790". New accounts start with a balance of 20.
// Knobs (POST /__control/state):
//   login_uid_form "user"   login answers carry the id only as user.uid
'use strict';
const crypto = require('crypto');

const REGISTER_CODE = '246810';
const RESET_CODE = '135790';

module.exports = function register(gw) {
  const users = new Map();     // email -> {password, uid, balance}
  const sessions = new Map();  // token -> email
  const codes = new Map();     // "register:" / "reset:" + email -> code
  let nextUid = 2000;
  const seed = () => {
    users.clear();
    sessions.clear();
    codes.clear();
    nextUid = 2000;
    users.set('designer@example.com', { password: 'correct-horse-1', uid: 1001, balance: 120 });
  };
  seed();
  gw.onReset(seed);

  const newSession = (email) => {
    const token = 'zs_' + crypto.randomBytes(16).toString('hex');
    sessions.set(token, email);
    return token;
  };
  const bad = (status, body) => ({ status, json: body });
  // The account of a request's bearer token, or undefined.
  gw.sessionUser = (ctx) => {
    const m = /^Bearer (\S+)$/.exec(ctx.headers.authorization || '');
    const email = m && sessions.get(m[1]);
    return email ? { email, ...users.get(email) } : undefined;
  };

  gw.route('POST', '/v1/auth/login', (ctx) => {
    const { email, password } = ctx.json || {};
    const user = users.get(email);
    if (!user || user.password !== password) return bad(401, { error: '邮箱或密码错误' });
    const token = newSession(email);
    if (gw.state.login_uid_form === 'user') {
      return { json: { session_token: token, user: { uid: user.uid }, energy_balance: user.balance } };
    }
    return { json: { session_token: token, uid: user.uid, energy_balance: user.balance } };
  });

  gw.route('POST', '/v1/auth/register-code', (ctx) => {
    const { email } = ctx.json || {};
    if (!/^[^@\s]+@[^@\s]+$/.test(email || '')) return bad(400, { error: '邮箱格式不正确' });
    if (users.has(email)) return bad(409, { error: '该邮箱已注册' });
    codes.set('register:' + email, REGISTER_CODE);
    return { json: { ok: true } };
  });

  gw.route('POST', '/v1/auth/register', (ctx) => {
    const { email, password, code } = ctx.json || {};
    if (users.has(email)) return bad(409, { error: '该邮箱已注册' });
    if (!code || codes.get('register:' + email) !== code) return bad(400, { error: '验证码错误或已过期' });
    codes.delete('register:' + email);
    const user = { password, uid: 'u' + nextUid++, balance: 20 };
    users.set(email, user);
    return { json: { session_token: newSession(email),
      user: { uid: user.uid, email, energy_balance: user.balance } } };
  });

  gw.route('POST', '/v1/auth/password-reset/request', (ctx) => {
    const { email } = ctx.json || {};
    if (!users.has(email)) return bad(404, { message: '该邮箱未注册' });
    codes.set('reset:' + email, RESET_CODE);
    return { json: { ok: true } };
  });

  gw.route('POST', '/v1/auth/password-reset/confirm', (ctx) => {
    const { email, code, password } = ctx.json || {};
    if (!code || codes.get('reset:' + email) !== code) return bad(400, { message: '验证码无效或已过期' });
    codes.delete('reset:' + email);
    users.get(email).password = password;
    for (const [token, owner] of sessions) if (owner === email) sessions.delete(token);
    return { json: { ok: true } };
  });

  gw.route('GET', '/v1/auth/me', (ctx) => {
    const user = gw.sessionUser(ctx);
    if (!user) return bad(401, { error: '登录已过期，请重新登录' });
    return { json: { uid: user.uid, email: user.email, energy_balance: user.balance,
      plan: { name: '专业版', expires_at: '2027-06-30' } } };
  });
};
