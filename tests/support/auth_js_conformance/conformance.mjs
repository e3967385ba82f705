// Runs the hosted auth service's own JavaScript client against the fake account platform, so the
// fake answers as a real client of that service expects. Started by the driver
// (auth_js_conformance_driver), which passes the fake's address and what it prepared:
//   KESTRO_FAKE_ORIGIN, KESTRO_FAKE_KEY, KESTRO_FAKE_REFRESH_TOKEN, KESTRO_FAKE_EMAIL,
//   KESTRO_FAKE_OTP, and NODE_EXTRA_CA_CERTS for the fake's test authority.
import assert from 'node:assert/strict';
import { GoTrueClient } from '@supabase/auth-js';

const origin = process.env.KESTRO_FAKE_ORIGIN;
const key = process.env.KESTRO_FAKE_KEY;
const email = process.env.KESTRO_FAKE_EMAIL;

function client() {
  const items = new Map();
  const storage = {
    getItem: (name) => (items.has(name) ? items.get(name) : null),
    setItem: (name, value) => { items.set(name, value); },
    removeItem: (name) => { items.delete(name); },
  };
  return new GoTrueClient({
    url: `${origin}/auth/v1`,
    headers: { apikey: key, Authorization: `Bearer ${key}` },
    storage,
    storageKey: 'kestro-conformance',
    autoRefreshToken: false,
    persistSession: true,
    detectSessionInUrl: false,
    flowType: 'pkce',
  });
}

function checkSession(session, label) {
  assert.ok(session, `${label}: a session`);
  assert.equal(typeof session.access_token, 'string', `${label}: access token`);
  assert.equal(typeof session.refresh_token, 'string', `${label}: refresh token`);
  assert.equal(session.user.email, email, `${label}: the user`);
  assert.ok(session.expires_at > Date.now() / 1000, `${label}: expiry in the future`);
}

const steps = [];
async function step(name, body) {
  await body();
  steps.push(name);
  console.log(`ok ${steps.length} - ${name}`);
}

const auth = client();

await step('refresh', async () => {
  const { data, error } = await auth.refreshSession({ refresh_token: process.env.KESTRO_FAKE_REFRESH_TOKEN });
  assert.equal(error, null, String(error));
  checkSession(data.session, 'refresh');
  const again = await client().refreshSession({ refresh_token: process.env.KESTRO_FAKE_REFRESH_TOKEN });
  assert.ok(again.error, 'a used refresh token is refused');
  assert.equal(again.error.code, 'refresh_token_already_used');
});

await step('verify e-mail code', async () => {
  const codeClient = client();
  const wrong = await codeClient.verifyOtp({ email, token: '000000', type: 'email' });
  assert.ok(wrong.error, 'a wrong code is refused');
  const { data, error } = await codeClient.verifyOtp({ email, token: process.env.KESTRO_FAKE_OTP, type: 'email' });
  assert.equal(error, null, String(error));
  checkSession(data.session, 'verify');
});

await step('exchange code for session', async () => {
  const pkce = client();
  const started = await pkce.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: 'kestro://auth/callback', skipBrowserRedirect: true },
  });
  assert.equal(started.error, null, String(started.error));
  // The browser's part: the authorize address leads to the provider's page, and the provider
  // (after the user agreed) sends the browser back with the code.
  const reply = await fetch(started.data.url, { redirect: 'manual' });
  assert.ok(reply.status >= 300 && reply.status < 400, `authorize redirects (${reply.status})`);
  const page = new URL(reply.headers.get('location'));
  assert.equal(page.protocol, 'https:');
  const back = new URL(page.searchParams.get('redirect_uri'));
  back.search = new URLSearchParams({ code: page.searchParams.get('state') }).toString();
  assert.equal(`${back.protocol}//${back.host}${back.pathname}`, 'kestro://auth/callback');
  const code = back.searchParams.get('code');
  assert.ok(code, 'the redirect carries the code');
  const { data, error } = await pkce.exchangeCodeForSession(code);
  assert.equal(error, null, String(error));
  checkSession(data.session, 'exchange');
  const replay = await client().exchangeCodeForSession(code);
  assert.ok(replay.error, 'a code without its verifier is refused');
});

await step('get user', async () => {
  const { data, error } = await auth.getUser();
  assert.equal(error, null, String(error));
  assert.equal(data.user.email, email);
});

await step('update user', async () => {
  const { data, error } = await auth.updateUser({ email: 'changed@example.com' });
  assert.equal(error, null, String(error));
  assert.equal(data.user.new_email, 'changed@example.com');
});

await step('sign out locally', async () => {
  const token = (await auth.getSession()).data.session.access_token;
  const { error } = await auth.signOut({ scope: 'local' });
  assert.equal(error, null, String(error));
  assert.equal((await auth.getSession()).data.session, null);
  const after = await client().getUser(token);
  assert.ok(after.error, 'the signed-out token is refused');
});

console.log(`${steps.length} steps passed`);
