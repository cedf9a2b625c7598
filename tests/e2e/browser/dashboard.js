// Drives the dashboard's web app in the system's headless Chromium (a fresh
// profile each run) through one scenario, keeps screenshots, and prints one
// JSON line: {"ok": bool, "failure": text, "errors": [...], "shots": [...],
// "facts": {...}}. Ends with status 0 when the scenario passed and nothing
// went wrong on the way: any console error, page error or failed request
// that the scenario does not expect fails it.
//   node dashboard.js SCENARIO URL SHOT_DIR [JSON_ARGS]
// Scenarios: login (args: password, wrong, theme, accent), shell, https,
// overview, paths (args: path, online, tracks, hidden, shown, viewers),
// streampaths (args: add, label, relabel, remove, refused), pages, update (args: version, install), closedialog (interactive: prints
// "ready", then waits for the dialog and answers as args.answer says),
// plaintab, health (args: feeds [{name, score, srt, reason}], absent, testAlert,
// shot), history (args: date, feeds [{name, label}]); settings, password and
// import (settings_scenarios.js); recorder (recorder_scenarios.js); clips
// (clips_scenarios.js); presetsSave and presetsApply (presets_scenarios.js);
// recordings (recordings_scenarios.js); slate (slate_scenarios.js); ndiOutput and
// ndiSlate (ndi_scenarios.js); storage (storage_scenarios.js); sessions
// (sessions_scenarios.js); multiview (multiview_scenarios.js); outputs
// (outputs_scenarios.js).
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const [scenario, baseURL, shotDir, rawArgs] = process.argv.slice(2);
const args = rawArgs ? JSON.parse(rawArgs) : {};
const TIMEOUT = 1000 * Number(args.timeout || 30);

const result = { ok: false, failure: '', errors: [], shots: [], facts: {} };
// Whether failures on the page count; a scenario that ends the server stops
// watching once it has.
let watching = true;
// Answers the scenario expects to fail: [method, path, status].
const expected = [];

function expectFailure(method, pathname, status) { expected.push([method, pathname, status]); }

function isExpected(method, url, status) {
  const p = new URL(url).pathname;
  return expected.some(([m, ep, s]) => m === method && ep === p && s === status);
}

async function shot(page, name) {
  const file = path.join(shotDir, `dashboard_${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  result.shots.push(file);
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function visible(page, selector) {
  await page.locator(selector).first().waitFor({ state: 'visible', timeout: TIMEOUT });
}

// Waits until fn (evaluated in the page with arg) gives a true value, and
// returns it.
async function until(page, fn, arg) {
  const handle = await page.waitForFunction(fn, arg, { timeout: TIMEOUT, polling: 200 });
  return handle.jsonValue();
}

// Requests the page made, by path and query.
const requests = [];

const scenarios = {
  // The login form with the look applied, a wrong password, the right one,
  // then logout.
  async login(page) {
    expectFailure('POST', '/api/login', 401);
    await page.goto(baseURL);
    await visible(page, '#login-pass');
    const look = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
      title: document.title,
    }));
    result.facts.look = look;
    check(look.title === 'VELM Live', `title ${look.title}`);
    if (args.theme) check(look.theme === args.theme, `theme ${look.theme}`);
    if (args.accent) check(look.accent.toLowerCase() === args.accent.toLowerCase(), `accent ${look.accent}`);
    check(await page.locator('#shell').isHidden(), 'the shell shows before the login');
    await shot(page, 'login');

    await page.fill('#login-pass', args.wrong || 'wrong-password');
    await page.click('#login-submit');
    await page.locator('#login-error').filter({ hasText: 'wrong password' }).waitFor({ timeout: TIMEOUT });
    result.facts.wrong = await page.locator('#login-error').innerText();
    await shot(page, 'login_wrong');

    await page.fill('#login-pass', args.password);
    await page.click('#login-submit');
    await visible(page, '#shell');
    check(await page.locator('#login').isHidden(), 'the login form still shows');
    const cookie = (await page.context().cookies()).find((c) => c.name === 'norix_session');
    check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', `cookie ${JSON.stringify(cookie)}`);
    check(!(await page.evaluate(() => document.cookie.includes('norix_session'))), 'the cookie is readable by scripts');
    await shot(page, 'shell');

    await page.click('#logout');
    await visible(page, '#login-pass');
    check(await page.locator('#shell').isHidden(), 'the shell still shows after logout');
    const after = (await page.context().cookies()).find((c) => c.name === 'norix_session');
    check(!after, 'the cookie stayed after logout');
    await shot(page, 'logged_out');
  },

  // Without a password, on this computer: the shell at once.
  async shell(page) {
    await page.goto(baseURL);
    await visible(page, '#shell');
    check(await page.locator('#login').isHidden(), 'the login form shows');
    check(await page.locator('#logout').isHidden(), 'logout shows without a password');
    await shot(page, args.shot || 'no_password');
  },

  // Over HTTPS: the page and its files come over HTTP/2.
  async https(page) {
    await page.goto(baseURL);
    await visible(page, args.password ? '#login-pass' : '#shell');
    const protocols = await page.evaluate(() => [
      ...performance.getEntriesByType('navigation'),
      ...performance.getEntriesByType('resource'),
    ].map((e) => [new URL(e.name).pathname, e.nextHopProtocol]));
    result.facts.protocols = protocols;
    check(protocols.length >= 3, `protocols ${JSON.stringify(protocols)}`);
    for (const [p, proto] of protocols) check(proto === 'h2', `${p} came over ${proto}`);
    await shot(page, 'https');
  },
};

Object.assign(scenarios, {
  // The overview: its server rows as the page shows them.
  async overview(page) {
    await page.goto(`${baseURL}#overview`);
    await visible(page, '#overview-servers tbody tr');
    result.facts.servers = await page.$$eval('#overview-servers tbody tr', (rows) => rows.map((r) => ({
      name: r.dataset.server,
      state: r.children[1].innerText.trim(),
      listeners: r.children[2].innerText.trim(),
    })));
    result.facts.version = await page.locator('#overview-version').innerText();
    await shot(page, 'overview');
  },

  // The live paths: waits until the path shows as args.online says, with at
  // least args.tracks tracks and the viewer rows of args.viewers
  // ([protocol, sessions] each, in any order); paths of args.hidden never
  // show, those of args.shown do.
  async paths(page) {
    await page.goto(`${baseURL}#paths`);
    const want = { path: args.path, online: args.online ? 'yes' : 'no', tracks: args.tracks || 0,
      viewers: args.viewers || null };
    result.facts.path = await until(page, (w) => {
      const card = [...document.querySelectorAll('#view-paths .path')].find((c) => c.dataset.path === w.path);
      if (!card || card.dataset.online !== w.online) return false;
      const tracks = [...card.querySelectorAll('.tracks .badge')].map((b) => b.innerText);
      if (tracks.length < w.tracks) return false;
      const viewers = [...card.querySelectorAll('tr.viewer')].map((r) => [r.dataset.protocol,
        Number(r.querySelector('.sessions').innerText)]);
      if (w.viewers) {
        const key = (l) => l.map((v) => v.join(':')).sort().join(',');
        if (key(viewers) !== key(w.viewers)) return false;
      }
      return { tracks, viewers, state: card.querySelector('.badge.state').innerText };
    }, want);
    const names = await page.$$eval('#view-paths .path', (cards) => cards.map((c) => c.dataset.path));
    result.facts.names = names;
    for (const h of args.hidden || []) check(!names.includes(h), `${h} shows`);
    for (const h of args.shown || []) check(names.includes(h), `${h} does not show`);
    await shot(page, args.shot || 'paths');
  },

  // Level meters: waits until the card of args.path draws args.channels
  // meters with levels; the card of args.silent (online, no sound) has none.
  // An operator at this computer gets the player's button.
  async levels(page) {
    await page.goto(`${baseURL}#paths`);
    const want = { path: args.path, channels: args.channels, silent: args.silent };
    result.facts = await until(page, (w) => {
      const cards = [...document.querySelectorAll('#view-paths .path')];
      const card = cards.find((c) => c.dataset.path === w.path);
      const other = cards.find((c) => c.dataset.path === w.silent);
      if (!card || (w.silent && (!other || other.dataset.online !== 'yes'))) return false;
      const meters = [...card.querySelectorAll('.levels .meter')];
      if (meters.length !== w.channels) return false;
      const widths = meters.map((m) => m.querySelector('.bar').getBoundingClientRect().width
        - m.querySelector('.rest').getBoundingClientRect().width);
      if (widths.some((x) => x <= 0)) return false;
      return { meters: meters.length, rms: meters.map((m) => Number(m.dataset.rms)), widths,
        silentMeters: other ? other.querySelectorAll('.levels .meter').length : 0,
        playerButton: !!card.querySelector('button.open-player') };
    }, want);
    check(result.facts.silentMeters === 0, `${args.silent} has meters`);
    check(result.facts.playerButton, 'no player button for an operator at this computer');
    await shot(page, args.shot || 'levels');
  },

  // Feed health: waits until every feed of args.feeds shows as described
  // and no feed of args.absent shows; then, with args.testAlert (the status
  // expected), presses the test-alert button.
  async health(page) {
    await page.goto(`${baseURL}#health`);
    const want = { feeds: args.feeds || [], absent: args.absent || [] };
    result.facts.feeds = await until(page, (w) => {
      const got = {};
      for (const c of document.querySelectorAll('#view-health .feed')) {
        got[c.dataset.feed] = { score: c.dataset.score, srt: c.dataset.srt === 'true', rtt: Number(c.dataset.rtt),
          latency: Number(c.dataset.latency), reasons: [...c.querySelectorAll('.reasons li')].map((l) => l.innerText),
          kbps: c.querySelector('.kbps').innerText };
      }
      for (const f of w.feeds) {
        const g = got[f.name];
        if (!g || (f.score && g.score !== f.score) || (f.srt !== undefined && g.srt !== f.srt)) return false;
        if (f.reason && !g.reasons.some((r) => r.includes(f.reason))) return false;
      }
      if (w.absent.some((n) => got[n])) return false;
      return got;
    }, want);
    await shot(page, args.shot || 'health');
    if (args.testAlert) {
      if (args.testAlert !== 200) expectFailure('POST', '/api/alerts/test', args.testAlert);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/alerts/test'), { timeout: TIMEOUT });
      await page.click('#alert-test');
      result.facts.testAlert = (await answer).status();
      await visible(page, '#toasts > *');
      result.facts.toast = await page.locator('#toasts > *').first().innerText();
      await shot(page, `${args.shot || 'health'}_test_alert`);
    }
  },

  // History: picks args.date and waits for a chart per feed of args.feeds.
  async history(page) {
    await page.goto(`${baseURL}#history`);
    await page.locator('#history-day option').first().waitFor({ state: 'attached', timeout: TIMEOUT });
    if (args.date) await page.selectOption('#history-day', args.date);
    result.facts.cards = await until(page, (w) => {
      const cards = [...document.querySelectorAll('#view-history .feed')].map((c) => ({
        name: c.dataset.feed, label: c.querySelector('.path-name').innerText,
        charts: c.querySelectorAll('svg.chart').length,
        lines: [...c.querySelectorAll('svg.chart path')].filter((p) => p.getAttribute('d')).length,
      }));
      return w.feeds.every((f) => cards.some((c) => c.name === f.name && c.label === f.label && c.lines > 0))
        ? cards : false;
    }, { feeds: args.feeds || [] });
    result.facts.days = await page.$$eval('#history-day option', (o) => o.map((x) => x.value));
    await shot(page, 'history');
  },

  // Every page once, with a screenshot each.
  async pages(page) {
    await page.goto(baseURL);
    await visible(page, '#shell');
    for (const id of ['overview', 'paths', 'streampaths', 'log', 'events', 'update']) {
      await page.click(`#nav a[data-page="${id}"]`);
      await visible(page, `#view-${id} .view-head`);
      if (id === 'log') await visible(page, '#log-lines .line');
      if (id === 'update') await visible(page, '#update-state');
      // The app window is found by its title, whatever page shows.
      check(await page.title() === 'VELM Live', `title ${await page.title()} on ${id}`);
      await shot(page, `page_${id}`);
    }
    result.facts.logLines = await page.locator('#log-lines .line').count();
  },

  // The app window's close dialog: "ready" once the page waits for close
  // requests; then the dialog must open (the page answers "ack" by
  // itself) and is answered with args.answer.
  async closedialog(page) {
    const waiting = page.waitForRequest((r) => r.url().includes('/api/app/close-wait?after='), { timeout: TIMEOUT });
    await page.goto(`${baseURL}?app=1`);
    await visible(page, '#shell');
    await waiting;
    console.log('ready');
    await visible(page, '#close-dialog');
    result.facts.buttons = await page.$$eval('#close-dialog button', (b) => b.map((x) => x.innerText));
    await shot(page, 'close_dialog');
    if (args.answer === 'escape') await page.keyboard.press('Escape');
    else await page.click(`#close-${args.answer || 'quit'}`);
    await page.locator('#close-dialog').waitFor({ state: 'detached', timeout: TIMEOUT });
    // The answer's request has been sent once the dialog is gone; wait for
    // its reply.
    await page.waitForResponse((r) => r.url().endsWith('/api/app/close') && r.status() === 200, { timeout: TIMEOUT })
      .catch(() => {});
  },

  // The update controls against an update server: "Check now" shows the
  // version args.version ready; with args.install, installing it is
  // answered (the server then ends to restart).
  async update(page) {
    await page.goto(`${baseURL}#update`);
    await visible(page, '#update-check:not([disabled])');
    await page.click('#update-check');
    await page.locator('#update-state').filter({ hasText: `version ${args.version} is ready` })
      .waitFor({ timeout: TIMEOUT });
    result.facts.latest = await page.locator('#update-latest').innerText();
    await shot(page, 'update_ready');
    if (args.install) {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/update/install'), { timeout: TIMEOUT });
      // The server ends as it installs: what else fails from now on is
      // expected; the install's own answer is checked.
      watching = false;
      await page.click('#update-install');
      result.facts.install = (await answered).status();
    }
  },

  // The stream paths page: adds args.add with args.label, refuses a name
  // that is no path name (args.refused, its message shown), relabels the new
  // path to args.relabel, generates its stream key (shown once) and removes
  // args.remove after the confirmation.
  async streampaths(page) {
    const rowOf = (name) => page.locator(`#streampaths-table tr.streampath[data-path="${name}"]`);
    await page.goto(`${baseURL}#streampaths`);
    await visible(page, `#streampaths-table tr.streampath[data-path="${args.remove}"]`);
    await shot(page, 'streampaths_before');

    if (args.refused) {
      expectFailure('POST', '/api/streampaths', 400);
      await page.fill('#streampaths-name', args.refused);
      await page.click('#streampaths-add-submit');
      const toastText = page.locator('.toast.error').filter({ hasText: 'invalid path name' });
      await toastText.waitFor({ timeout: TIMEOUT });
      result.facts.refused = await toastText.first().innerText();
    }

    await page.fill('#streampaths-name', args.add);
    await page.fill('#streampaths-label', args.label);
    await page.click('#streampaths-add-submit');
    await rowOf(args.add).locator('td.label').filter({ hasText: args.label }).waitFor({ timeout: TIMEOUT });

    await rowOf(args.add).locator('button.relabel').click();
    await visible(page, '#streampaths-label-input');
    await page.fill('#streampaths-label-input', args.relabel);
    await shot(page, 'streampaths_relabel');
    await page.click('#streampaths-label-save');
    await rowOf(args.add).locator('td.label').filter({ hasText: args.relabel }).waitFor({ timeout: TIMEOUT });

    await rowOf(args.add).locator('button.key-generate').click();
    await visible(page, '#streampaths-key');
    result.facts.key = (await page.locator('#streampaths-key').innerText()).trim();
    check(/^[A-HJ-NP-Za-km-z2-9]{24}$/.test(result.facts.key), `key ${result.facts.key}`);
    await shot(page, 'streampaths_key');
    await page.click('#streampaths-key-close');
    await page.locator('#streampaths-key-dialog').waitFor({ state: 'detached', timeout: TIMEOUT });
    await page.locator(`#streampaths-table tr.streampath[data-path="${args.add}"][data-keyed="yes"]`)
      .waitFor({ timeout: TIMEOUT });
    check(!(await page.locator('#streampaths-table').innerText()).includes(result.facts.key),
      'the key shows in the table');

    await rowOf(args.remove).locator('button.delete').click();
    await visible(page, '#streampaths-delete-confirm');
    await shot(page, 'streampaths_delete');
    await page.click('#streampaths-delete-confirm');
    await rowOf(args.remove).waitFor({ state: 'detached', timeout: TIMEOUT });
    result.facts.names = await page.$$eval('#streampaths-table tr.streampath', (rows) => rows.map((r) => r.dataset.path));
    await shot(page, 'streampaths_after');
  },

  // A plain tab never polls for close requests.
  async plaintab(page) {
    await page.goto(baseURL);
    // Both first pages drawn: the shell is up, and with it whatever polls
    // it starts.
    await visible(page, '#overview-servers tbody tr');
    await page.locator('#view-paths .view-head').waitFor({ state: 'attached', timeout: TIMEOUT });
    result.facts.closePolls = requests.filter((u) => u.includes('/api/app/close-wait')).length;
    check(result.facts.closePolls === 0, 'a plain tab polled for close requests');
  },
});

// The settings page's scenarios.
Object.assign(scenarios, require('./settings_scenarios')({
  args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure, stopWatching: () => { watching = false; },
}));

// The recorder page's scenario.
Object.assign(scenarios, require('./recorder_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible }));

// The clips page's scenario.
Object.assign(scenarios, require('./clips_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible }));

// The recordings page's scenario.
Object.assign(scenarios,
  require('./recordings_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, until }));

// The presets page's scenarios.
Object.assign(scenarios, require('./presets_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible }));

// The sessions page's scenario.
Object.assign(scenarios,
  require('./sessions_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure }));

// The stream paths page's slate switch.
Object.assign(scenarios, require('./slate_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible }));

// The network page and the live thumbnails.
Object.assign(scenarios,
  require('./network_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, until }));

// The NDI page's scenarios.
Object.assign(scenarios,
  require('./ndi_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure }));

// The recorder panel's health and the storage page.
Object.assign(scenarios, require('./storage_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible }));

// The multiviewer page.
Object.assign(scenarios, require('./multiview_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, until }));

// The outputs page.
Object.assign(scenarios, require('./outputs_scenarios')({ args, result, TIMEOUT, baseURL, shot, check, visible, until }));

(async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let page = null;
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true });
    page = await context.newPage();
    page.on('console', (m) => {
      if (!watching || m.type() !== 'error') return;
      // Chromium reports every HTTP error answer as a console error.
      const loc = m.location() || {};
      if (m.text().startsWith('Failed to load resource') && loc.url) {
        const status = Number((m.text().match(/status of (\d+)/) || [])[1]);
        if (expected.some(([, ep, s]) => ep === new URL(loc.url).pathname && s === status)) return;
      }
      result.errors.push(`console: ${m.text()} (${loc.url || ''})`);
    });
    page.on('pageerror', (e) => { if (watching) result.errors.push(`page error: ${e}`); });
    page.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}${new URL(r.url()).search}`));
    page.on('requestfinished', async (r) => {
      // A request that finishes as the browser closes has no answer to read
      // any more: not a failure of the page.
      const res = await r.response().catch(() => null);
      requests.push(`done ${new URL(r.url()).pathname}${new URL(r.url()).search} ${res && res.status()}`);
    });
    page.on('requestfailed', (r) => {
      if (watching) result.errors.push(`request failed: ${r.method()} ${r.url()} ${r.failure() && r.failure().errorText}`);
    });
    page.on('response', (r) => {
      if (!watching || r.status() < 400) return;
      if (!isExpected(r.request().method(), r.url(), r.status())) {
        result.errors.push(`unexpected answer: ${r.request().method()} ${r.url()} ${r.status()}`);
      }
    });
    const run = scenarios[scenario];
    if (!run) throw new Error(`unknown scenario ${scenario}`);
    await run(page);
    watching = false;
    result.ok = result.errors.length === 0;
    if (!result.ok) result.failure = 'errors on the page';
  } catch (e) {
    watching = false;
    result.failure = String(e && e.stack ? e.stack : e);
    // What the page showed when the scenario failed.
    if (page) {
      await shot(page, `failed_${scenario}`).catch(() => {});
      result.facts.text = await page.evaluate(() => document.body.innerText).catch(() => '');
      result.facts.requests = requests.slice(-20);
    }
  } finally {
    watching = false;
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
})().catch((e) => {
  console.log(JSON.stringify({ ok: false, failure: String(e) }));
  process.exit(2);
});
