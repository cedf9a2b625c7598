// Drives the Media over QUIC read and publish pages of the server in the
// system's headless Chromium (fake camera and microphone, granted; the page
// server's certificate trusted by its key's hash). Prints one JSON line per
// step, as soon as the step is done, so that the caller can act between
// steps.
//   node moq_pages.js read URL SPKI SHOT_PREFIX [USER PASS]
//     {"step":"playing",...}  the canvas shows two different pictures (saved
//                             as SHOT_PREFIX-1.png and -2.png), then
//     {"step":"unmuted",...}  after a click on the mute button.
//   node moq_pages.js read-wrong-pass URL SPKI SHOT_PREFIX USER PASS
//     {"step":"playing",...}  the page plays with the right password, then
//     {"step":"wrong-pass",...} the first two errors of a second reader of
//                             the page given a wrong password.
//   node moq_pages.js read-error URL SPKI SHOT_PREFIX [USER PASS]
//     {"step":"error",...}    the message line tells a failure, then
//     {"step":"playing",...}  as soon as the path plays.
//   node moq_pages.js publish URL SPKI SHOT_PREFIX [USER PASS]
//     {"step":"form",...}     the codecs the form offers, then
//     {"step":"published"}    once publishing; the page stays until stdin
//                             ends.
// Every wait is for an event of the page, bounded by TIMEOUT; a step that
// makes no progress for longer (a browser call that never answers) ends
// the driver with {"failure":...} and exit status 3 instead of a hang. The
// page's console goes to SHOT_PREFIX-console.log.
const fs = require('fs');
const { chromium } = require('playwright-core');

const [action, url, spki, shots, user, pass] = process.argv.slice(2);
const TIMEOUT = 90000;
// Page conditions are polled on a timer: animation frames stop while a page
// draws nothing.
const WAIT = { timeout: TIMEOUT, polling: 100 };

const started = Date.now();
const print = (obj) => console.log(JSON.stringify({ ...obj, ms: Date.now() - started }));
const errors = [];
const consoleLog = fs.createWriteStream(`${shots}-console.log`);

// The step under way, and the watchdog that ends a step stuck in a browser
// call without a timeout of its own (evaluate, close).
let watchdog = null;
const step = (name) => {
  clearTimeout(watchdog);
  watchdog = setTimeout(() => {
    print({ failure: `stuck in step ${name} for ${TIMEOUT + 30000} ms`, errors });
    process.exit(3);
  }, TIMEOUT + 30000);
};
const idle = () => clearTimeout(watchdog);

// A promise bounded in time.
const within = (promise, what, ms = TIMEOUT) => {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
};

// The message line of a page.
const messageOf = (page) => within(page.evaluate(() => document.getElementById('message').textContent), 'message');

// The canvas of the read page as a PNG.
const shoot = async (page) => page.locator('#video canvas').screenshot({ timeout: TIMEOUT });

// Waits for the read page to draw two different pictures; saves them.
async function playing(page) {
  await page.waitForFunction(() => {
    const c = document.querySelector('#video canvas');
    return c && c.width > 0 && c.height > 0;
  }, null, WAIT);
  const first = await shoot(page);
  let second = first;
  const deadline = Date.now() + TIMEOUT;
  while (second.equals(first)) {
    if (Date.now() > deadline) throw new Error('the picture does not change');
    // Another picture, polled: the page may draw none for a while.
    await page.waitForTimeout(100);
    second = await shoot(page);
  }
  fs.writeFileSync(`${shots}-1.png`, first);
  fs.writeFileSync(`${shots}-2.png`, second);
  await page.screenshot({ path: `${shots}-page.png`, timeout: TIMEOUT });
  return within(page.evaluate(() => {
    const c = document.querySelector('#video canvas');
    return {
      message: document.getElementById('message').textContent,
      muteShown: !document.getElementById('unmute').hidden,
      width: c.width,
      height: c.height,
    };
  }), 'the page\'s state');
}

(async () => {
  step('launch');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: TIMEOUT,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--ignore-certificate-errors-spki-list=${spki}`, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  try {
    const context = await browser.newContext({
      // Capture permissions let a page start sound on its own: only the
      // publish page gets them.
      permissions: action === 'publish' ? ['camera', 'microphone'] : [],
      ...(user ? { httpCredentials: { username: user, password: pass } } : {}),
    });
    const page = await context.newPage();
    // Sound held back until a gesture, as browsers people use do: headless
    // Chromium starts every audio context at once, whatever its
    // --autoplay-policy.
    await page.addInitScript(() => {
      const Original = window.AudioContext;
      window.AudioContext = class extends Original {
        constructor(options) {
          super(options);
          // The driver's own calls count as gestures: every context is
          // held back.
          this.suspend();
        }
      };
    });
    // The publisher's connections counted, for the driver to wait on.
    await page.addInitScript(() => {
      let Publisher;
      window.moqConnections = 0;
      Object.defineProperty(window, 'RelaynoxMoQPublisher', {
        configurable: true,
        get: () => Publisher,
        set: (Original) => {
          Publisher = class extends Original {
            constructor(conf) {
              super({
                ...conf,
                onConnected: () => {
                  window.moqConnections += 1;
                  conf.onConnected?.();
                },
              });
            }
          };
        },
      });
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      consoleLog.write(`${Date.now() - started} ${m.type()}: ${m.text()}\n`);
      if (m.type() === 'error') errors.push(m.text());
    });
    step('load');
    await page.goto(url, { timeout: TIMEOUT });

    if (action === 'read') {
      step('playing');
      print({ step: 'playing', ...(await playing(page)), errors });
      step('unmuted');
      await page.click('#unmute', { timeout: TIMEOUT });
      await page.waitForFunction(() => document.getElementById('unmute').hidden, null, WAIT);
      print({ step: 'unmuted', muteShown: false });
    } else if (action === 'read-wrong-pass') {
      step('playing');
      print({ step: 'playing', ...(await playing(page)) });
      step('wrong-pass');
      const texts = await within(page.evaluate((user) => new Promise((resolve) => {
        const texts = [];
        // eslint-disable-next-line no-new
        new RelaynoxMoQReader({
          fingerprintUrl: new URL('fingerprint', window.location.href).toString(),
          url: window.location.href.replace(/\/$/, ''),
          user,
          pass: 'wrong',
          videoElement: document.createElement('div'),
          onError: (text) => {
            texts.push(text);
            if (texts.length === 2) resolve(texts);
          },
        });
      }), user), 'two errors of a wrong password');
      print({ step: 'wrong-pass', texts });
    } else if (action === 'read-error') {
      step('error');
      const shown = await page.waitForFunction(() => document.getElementById('message').textContent, null, WAIT);
      print({ step: 'error', message: await within(shown.jsonValue(), 'the message') });
      await page.screenshot({ path: `${shots}-error.png`, timeout: TIMEOUT });
      step('playing');
      print({ step: 'playing', ...(await playing(page)) });
    } else if (action === 'publish') {
      step('form');
      await page.waitForSelector('#publish:not([disabled])', { timeout: TIMEOUT });
      const form = await within(page.evaluate(() => ({
        videoCodecs: [...document.querySelectorAll('#video-codec option')].map((o) => o.value),
        audioCodecs: [...document.querySelectorAll('#audio-codec option')].map((o) => o.value),
        videoDevice: document.getElementById('video-device').value,
        audioDevice: document.getElementById('audio-device').value,
        query: window.location.search,
      })), 'the form');
      await page.screenshot({ path: `${shots}-form.png`, timeout: TIMEOUT });
      print({ step: 'form', ...form });
      step('published');
      await page.click('#publish', { timeout: TIMEOUT });
      await page.waitForFunction(() => document.getElementById('form').hidden, null, WAIT);
      await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, WAIT);
      // Publishing: the page has cleared its message line once connected.
      await page.waitForFunction(() => window.moqConnections > 0, null, WAIT);
      await page.screenshot({ path: `${shots}-publishing.png`, timeout: TIMEOUT });
      print({ step: 'published', message: await messageOf(page), errors });
      // The caller checks the path, then ends stdin.
      idle();
      await new Promise((resolve) => {
        process.stdin.on('end', resolve);
        process.stdin.resume();
      });
      step('closed');
      print({ step: 'closed', message: await messageOf(page), errors });
    } else {
      throw new Error(`unknown action ${action}`);
    }
  } catch (e) {
    print({ failure: String(e), errors });
    process.exitCode = 2;
  } finally {
    step('close');
    await within(browser.close(), 'closing the browser', 30000).catch((e) => {
      print({ failure: String(e) });
      process.exitCode = 3;
    });
    idle();
    consoleLog.end();
  }
})();
