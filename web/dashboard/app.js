// VELM Live dashboard: the shared functions of every page, the login form
// and the shell.
//
// A page is a module of pages/ whose default export describes it:
//
//   export default {
//     id: 'overview', title: 'Overview',
//     mount(root, page) { ... },   // builds the page once; page.every(ms, fn) starts a refresh loop
//   };
//
// and is listed in PAGES below. A page module must not call anything of
// this module while it is being evaluated (the modules import each other):
// it only exports its description.

// The value of "X-Requested-With" on every request other than GET: the
// server reads this line when it is built.
export const REQUEST_ORIGIN_WORD = 'velmo';

import overview from './pages/overview.js';
import paths from './pages/paths.js';
import streampaths from './pages/streampaths.js';
import log from './pages/log.js';
import events from './pages/events.js';
import update from './pages/update.js';
import health from './pages/health.js';
import dayHistory from './pages/history.js';
import settings from './pages/settings.js';
import recorder from './pages/recorder.js';
import recordings from './pages/recordings.js';
import presets from './pages/presets.js';
import clips from './pages/clips.js';
import storage from './pages/storage.js';
import network from './pages/network.js';
import ndi from './pages/ndi.js';
import sessions from './pages/sessions.js';
import multiview from './pages/multiview.js';
import outputs from './pages/outputs.js';

const PAGES = [overview, paths, streampaths, recorder, recordings, clips, storage, health, dayHistory, log, events,
  settings, presets, update, network];
PAGES.splice(PAGES.indexOf(streampaths) + 1, 0, ndi);
PAGES.splice(PAGES.indexOf(recordings) + 1, 0, sessions);
PAGES.splice(PAGES.indexOf(paths) + 1, 0, multiview);
PAGES.splice(PAGES.indexOf(multiview) + 1, 0, outputs);

// ---- elements ----

// el('div', {class: 'card', onclick: fn}, 'text', child, [more]) builds an
// element: attributes (on* are listeners; false and null are left out),
// then children (texts, nodes, arrays of them; null skipped).
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else node.append(c instanceof Node ? c : String(c));
  }
}

// Replaces the children of a node.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// ---- the API ----

export class APIError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Calls the dashboard's API: JSON in and out, the session cookie, and the
// request-origin header on everything but GET. Throws APIError with the
// reply's "error", or "request failed (<status>)"; a 401 (but for the login
// and password calls) shows the login form first. `sent`: the request was
// already made (a promise of its response), its answer is read.
export async function api(path, { method = 'GET', body, signal, sent } = {}) {
  const headers = {};
  if (method !== 'GET') headers['X-Requested-With'] = REQUEST_ORIGIN_WORD;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await (sent || fetch(path, {
      method, headers, signal, credentials: 'same-origin', cache: 'no-store',
      body: body === undefined ? undefined : JSON.stringify(body),
    }));
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new APIError('the server cannot be reached', 0);
  }
  let data = null;
  if ((res.headers.get('Content-Type') || '').startsWith('application/json')) {
    data = await res.json().catch(() => null);
  }
  if (!res.ok) {
    if (res.status === 401 && path !== '/api/login' && path !== '/api/password') showLogin();
    throw new APIError((data && data.error) || `request failed (${res.status})`, res.status);
  }
  return data;
}

// ---- toasts ----

export function toast(message, kind = 'info', ms = 4500) {
  const t = el('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, message);
  document.getElementById('toasts').append(t);
  setTimeout(() => t.remove(), ms);
}

// ---- formatting ----

export function formatBytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = Number(n) || 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i += 1; }
  return `${v.toFixed(i === 0 || v >= 100 ? 0 : 1)} ${units[i]}`;
}

// "3d 4h", "2h 5m", "4m 10s", "12s" since an RFC 3339 time.
export function formatAge(since, now = Date.now()) {
  const t = Date.parse(since);
  if (Number.isNaN(t) || t <= 0) return '';
  let s = Math.max(0, Math.floor((now - t) / 1000));
  const d = Math.floor(s / 86400); s -= d * 86400;
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  if (d) return `${d}d ${h}h`;
  if (h) return `${h}h ${m}m`;
  if (m) return `${m}m ${s}s`;
  return `${s}s`;
}

export function formatTime(rfc3339) {
  const t = new Date(rfc3339);
  return Number.isNaN(t.getTime()) ? '' : t.toLocaleString();
}

// ---- the look ----

const HEX = /^#[0-9a-fA-F]{6}$/;

// Applies the look of the server's settings: theme (system, light, dark or
// a custom theme's id), accent colour, text size in percent, density and
// contrast.
export function applyLook(look = {}) {
  const root = document.documentElement;
  const themes = Array.isArray(look.appearanceThemes) ? look.appearanceThemes : [];
  const custom = themes.find((t) => t && t.id === look.appearance);
  const theme = custom ? (custom.base === 'dark' ? 'dark' : 'light')
    : (['light', 'dark'].includes(look.appearance) ? look.appearance : 'system');
  root.dataset.theme = theme;
  root.dataset.density = look.appearanceDensity === 'compact' ? 'compact' : 'comfortable';
  root.dataset.contrast = look.appearanceContrast === 'high' ? 'high' : 'standard';
  const vars = { '--bg': null, '--surface': null, '--text': null, '--accent': null };
  if (custom) {
    for (const [key, v] of [['--bg', custom.background], ['--surface', custom.surface], ['--text', custom.text],
      ['--accent', custom.accent]]) {
      if (HEX.test(v || '')) vars[key] = v;
    }
  }
  if (HEX.test(look.appearanceAccent || '')) vars['--accent'] = look.appearanceAccent;
  for (const [key, v] of Object.entries(vars)) {
    if (v) root.style.setProperty(key, v);
    else root.style.removeProperty(key);
  }
  const size = Number(look.appearanceSize);
  root.style.fontSize = size >= 50 && size <= 200 ? `${size}%` : '';
}

// ---- pages and refresh loops ----

let session = null;
let loggedIn = false;
let generation = 0; // raised whenever the login form shows: loops of older generations end
const mounted = new Map(); // page id -> section
let current = null;
const overviewListeners = [];

// Runs fn at once (once `start` has settled, when given) and then every ms
// (a number, or a function giving the next wait) while the shell shows;
// ends when the login form shows. Returns {now(), first}: now() runs fn
// again at once and starts the wait anew; first settles when the first run
// has.
function loop(ms, fn, start = null) {
  const gen = generation;
  let timer = 0;
  let running = false;
  let ran = false;
  const tick = async () => {
    clearTimeout(timer);
    if (gen !== generation || running) return;
    running = true;
    ran = true;
    try {
      await fn();
    } catch (e) {
      if (!(e instanceof APIError)) console.warn(e);
    } finally {
      running = false;
    }
    if (gen === generation) timer = setTimeout(tick, typeof ms === 'function' ? ms() : ms);
  };
  const first = start ? start.then(() => (ran ? undefined : tick())) : tick();
  return { now: tick, first };
}

// Long-polls `path` (a hub of entries with ids): the first request with
// after=0&wait=0, then after=<last id>&wait=1; hands each batch to onEntries;
// after a failure waits 3 s. Ends when the login form shows; starts once
// `start` has settled, when given. Returns {after(), restart()}.
function follow(path, onEntries, start = null) {
  const gen = generation;
  let after = 0;
  let wait = 0;
  let round = 0;
  const run = async (mine) => {
    while (gen === generation && mine === round) {
      try {
        const data = await api(`${path}?after=${after}&wait=${wait}`);
        if (gen !== generation || mine !== round) return;
        const entries = (data && data.entries) || [];
        if (entries.length) {
          after = entries[entries.length - 1].id;
          onEntries(entries);
        }
        wait = 1;
      } catch (e) {
        await new Promise((r) => setTimeout(r, 3000));
      }
    }
  };
  if (start) start.then(() => { if (round === 0) run(0); });
  else run(round);
  return {
    after: () => after,
    restart() { round += 1; after = 0; wait = 0; run(round); },
  };
}

// The overview's answer, for every page that needs it (the overview page
// loads it every 3 s).
export function onOverview(o) {
  for (const fn of overviewListeners) {
    try { fn(o); } catch (e) { console.warn(e); }
  }
}

export function currentSession() { return session; }
export function isLoggedIn() { return loggedIn; }

// A page's handle. The page in front and the overview (whose answer the
// shell's counters show) start their loops at once, and their first runs
// are added to `firsts`; every other page's loops and polls wait for
// `behind`, so that the browser draws the page in front before it works
// through the answers of twenty pages behind it.
function pageHandle(firsts, behind) {
  const start = firsts ? null : behind;
  return {
    every: (ms, fn) => {
      const l = loop(ms, fn, start);
      if (firsts) firsts.push(l.first);
      return l;
    },
    follow: (path, onEntries) => follow(path, onEntries, start),
    onOverview: (fn) => overviewListeners.push(fn),
  };
}

const LEVEL_RANK = { debug: 1, info: 2, warn: 3, error: 4 };

// The clock time of a log or event line, as toLocaleTimeString() writes it
// (the same fields in the browser's locale), with one formatter for all the
// lines: made anew for every call it is most of the cost of a full list.
const LINE_TIME = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

// A list of log entries ({id, time, level, message}) that keeps the last
// `max`, with a level filter; it stays scrolled to the end while it is
// there. Returns {node, filter, add(entries), clear()}.
export function entryList(max, id) {
  const node = el('div', { class: 'lines', id });
  const filter = el('select', { 'aria-label': 'Level', onchange: () => { node.dataset.min = filter.value; } },
    el('option', { value: '1' }, 'All levels'), el('option', { value: '2' }, 'Info and above'),
    el('option', { value: '3' }, 'Warnings and errors'), el('option', { value: '4' }, 'Errors'));
  node.dataset.min = '1';
  return {
    node,
    filter,
    add(entries) {
      // A list on a hidden page has no scroll position to keep; asking for
      // it would lay the whole document out at once, on every answer.
      const shown = !node.closest('[hidden]');
      const atEnd = shown && node.scrollTop + node.clientHeight >= node.scrollHeight - 4;
      const frag = document.createDocumentFragment();
      for (const e of entries) {
        frag.append(el('div', { class: `line ${e.level}`, dataset: { rank: LEVEL_RANK[e.level] || 4 } },
          el('time', { datetime: e.time }, LINE_TIME.format(new Date(e.time))),
          el('span', { class: 'level' }, e.level),
          el('span', { class: 'message' }, e.message)));
      }
      node.append(frag);
      while (node.childElementCount > max) node.firstElementChild.remove();
      if (atEnd) node.scrollTop = node.scrollHeight;
    },
    clear() { node.replaceChildren(); },
  };
}

// The page of a location's hash (the first page for any other).
function pageFor(id) {
  return PAGES.find((p) => p.id === id) || PAGES[0];
}

function showPage(id) {
  const page = pageFor(id);
  if (!page) return;
  current = page.id;
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.page === page.id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  // The title stays "VELM Live" on every page: the app window is found by
  // it.
  for (const [pid, root] of mounted) root.hidden = pid !== page.id;
}

function startShell() {
  loggedIn = true;
  document.getElementById('boot').hidden = true;
  document.getElementById('login').hidden = true;
  document.getElementById('shell').hidden = false;
  document.getElementById('logout').hidden = !(session && session.passwordSet);
  fill(document.getElementById('nav'),
    PAGES.map((p) => el('a', { href: `#${p.id}`, dataset: { page: p.id } }, p.title)));
  // Every page is built at once and runs its loops in the background.
  const views = document.getElementById('views');
  mounted.clear();
  overviewListeners.length = 0;
  fill(views);
  const front = pageFor(location.hash.slice(1));
  const firsts = [];
  let openBehind;
  const behind = new Promise((resolve) => { openBehind = resolve; });
  for (const p of PAGES) {
    const root = el('section', { class: 'view', id: `view-${p.id}`, hidden: true });
    views.append(root);
    mounted.set(p.id, root);
    const ahead = p === front || p.id === 'overview';
    p.mount(root, pageHandle(ahead ? firsts : null, behind));
  }
  // An answer that does not come holds the others back for 2 s at most.
  Promise.allSettled(firsts).then(openBehind);
  setTimeout(openBehind, 2000);
  showPage(front && front.id);
  if (inAppWindow()) followCloseRequests();
}

// Shows the login form; every refresh loop and long poll stops.
export function showLogin(reason) {
  generation += 1;
  loggedIn = false;
  document.getElementById('boot').hidden = true;
  document.getElementById('shell').hidden = true;
  document.getElementById('login').hidden = false;
  const passwordSet = !session || session.passwordSet;
  const why = reason !== undefined ? reason : (session && !session.passwordSet ? session.reason : '');
  const reasonEl = document.getElementById('login-reason');
  reasonEl.textContent = why || '';
  reasonEl.hidden = !why;
  document.getElementById('login-field').hidden = !passwordSet;
  document.getElementById('login-submit').hidden = !passwordSet;
  if (passwordSet) document.getElementById('login-pass').focus();
}

// ---- the close dialog of the app window ----

// The app window (the page address has "app", or the app runs installed):
// only there does the page take part in the close handshake.
function inAppWindow() {
  return new URLSearchParams(location.search).has('app') || matchMedia('(display-mode: standalone)').matches;
}

async function answerClose(seq, action) {
  try {
    await api('/api/app/close', { method: 'POST', body: { seq, action } });
  } catch (e) {
    // The close guard asks by itself when no answer comes.
  }
}

async function openCloseDialog(seq, tray) {
  answerClose(seq, 'ack'); // at once: the close guard then shows no box of its own
  const old = document.getElementById('close-dialog');
  if (old) old.remove();
  const live = el('p', { class: 'muted', id: 'close-live' });
  const choose = (action) => {
    dialog.close();
    dialog.remove();
    answerClose(seq, action);
  };
  const dialog = el('dialog', { id: 'close-dialog', class: 'dialog' },
    el('h2', {}, 'Close VELM Live?'),
    el('p', {}, 'Quitting stops every stream, recording and viewer of this server.'),
    live,
    el('div', { class: 'actions' },
      tray ? el('button', { type: 'button', id: 'close-background', onclick: () => choose('background') },
        'Keep running in the background') : null,
      el('button', { type: 'button', id: 'close-cancel', onclick: () => choose('cancel') }, 'Cancel'),
      el('button', { type: 'button', id: 'close-quit', class: 'danger', onclick: () => choose('quit') }, 'Quit')));
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); choose('cancel'); }); // Escape
  document.body.append(dialog);
  dialog.showModal();
  try {
    const paths = await api('/api/paths');
    const n = (paths.items || []).filter((p) => p.online).length;
    if (n > 0) live.textContent = n === 1 ? '1 feed is live.' : `${n} feeds are live.`;
  } catch (e) {
    // The dialog works without the count.
  }
}

async function followCloseRequests() {
  const gen = generation;
  let last = 0;
  try {
    last = (await api('/api/app/close-wait?now=1')).seq || 0;
  } catch (e) {
    last = 0;
  }
  while (gen === generation) {
    try {
      const r = await api(`/api/app/close-wait?after=${last}`);
      if (gen !== generation) return;
      if (r.seq > last) {
        last = r.seq;
        openCloseDialog(r.seq, r.tray);
      }
    } catch (e) {
      await new Promise((res) => setTimeout(res, 2000));
    }
  }
}

// Asks the server who this browser is and shows the shell or the login
// form; throws when the server cannot be reached.
export async function checkSession() {
  // The page asks for the session while its modules load (index.html); that
  // answer serves the first check.
  const sent = window.velmSession;
  window.velmSession = undefined;
  session = await api('/api/session', { sent });
  applyLook(session.look);
  if (session.authorized) startShell();
  else showLogin();
}

async function onLoginSubmit(event) {
  event.preventDefault();
  const input = document.getElementById('login-pass');
  const error = document.getElementById('login-error');
  const button = document.getElementById('login-submit');
  button.disabled = true;
  error.hidden = true;
  try {
    await api('/api/login', { method: 'POST', body: { pass: input.value } });
    input.value = '';
    await checkSession();
  } catch (e) {
    error.textContent = e.message;
    error.hidden = false;
    input.select();
  } finally {
    button.disabled = false;
  }
}

async function onLogout() {
  try {
    await api('/api/logout', { method: 'POST' });
  } catch (e) {
    toast(e.message, 'error');
  }
  showLogin('');
}

async function boot() {
  document.getElementById('login-form').addEventListener('submit', onLoginSubmit);
  document.getElementById('logout').addEventListener('click', onLogout);
  window.addEventListener('hashchange', () => { if (loggedIn) showPage(location.hash.slice(1)); });
  try {
    await checkSession();
  } catch (e) {
    showLogin(e.message);
  }
}

boot();
