// Opens a page in the system's headless Chromium, waits until its first
// <video> has played past `seconds` of media time beyond where it started,
// keeps a screenshot and prints one JSON line: the first and last
// currentTime seen, the video's muted and controls flags, the page's
// message line and the browser's console errors. Ends with status 1 when the time did not advance within `limit`
// seconds. Given a MESSAGE, waits instead until the page's message line
// shows it.
//   node play.js URL SECONDS SCREENSHOT.png [LIMIT [MESSAGE]]
const { chromium } = require('playwright-core');

const [url, seconds, screenshot, limit, expectedMessage] = process.argv.slice(2);

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--mute-audio',
      '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream'],
  });
  const result = { first: null, last: null, message: '', errors: [] };
  let ok = false;
  try {
    const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
    page.on('console', (m) => {
      if (m.type() === 'error') result.errors.push(m.text());
    });
    page.on('pageerror', (e) => result.errors.push(String(e)));
    await page.goto(url);
    // The first media time seen is kept in the page; done once the video
    // has advanced `seconds` past it.
    const advanced = expectedMessage !== undefined ? page.waitForFunction(
      (text) => document.getElementById('message').innerText === text, expectedMessage,
      { timeout: 1000 * Number(limit || 60), polling: 200 }) : page.waitForFunction((s) => {
      const v = document.querySelector('video');
      if (!v || v.currentTime <= 0) return false;
      if (window.velmFirst === undefined) window.velmFirst = v.currentTime;
      return v.currentTime - window.velmFirst >= s;
    }, Number(seconds), { timeout: 1000 * Number(limit || 60), polling: 200 });
    ok = await advanced.then(() => true, () => false);
    Object.assign(result, await page.evaluate(() => ({
      first: window.velmFirst === undefined ? null : window.velmFirst,
      last: document.querySelector('video').currentTime,
      muted: document.querySelector('video').muted,
      controls: document.querySelector('video').controls,
      message: document.getElementById('message') ? document.getElementById('message').innerText : '',
    })));
    await page.screenshot({ path: screenshot });
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.log(JSON.stringify({ failure: String(e) }));
  process.exit(2);
});
