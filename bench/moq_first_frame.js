// Time to the first drawn frame of player pages in the system's headless
// Chromium: each load is a fresh browser context (nothing cached), and the
// time is taken by the page itself, from the start of the navigation
// (performance.now()) to the first picture it draws: the Media over QUIC
// read page's first draw on its canvas (WebGL2 or 2D), the HLS page's first
// frame presented by its video element (requestVideoFrameCallback).
//   NODE_PATH=tests/e2e/browser/node_modules \
//     node moq_first_frame.js LOADS SPKI name=URL [name=URL ...]
// Prints {"name": [ms, ...], ...}; the pages take turns, load by load,
// after one load of each that is not counted (the server's first answers).
const { chromium } = require('playwright-core');

const [loadsArg, spki, ...pages] = process.argv.slice(2);
const LOADS = Number(loadsArg);
const TIMEOUT = 60000;

// Set on the page before its own scripts run.
function firstFrameProbe() {
  const mark = () => {
    if (window.firstFrameMs === undefined) window.firstFrameMs = performance.now();
  };
  for (const proto of [window.WebGL2RenderingContext?.prototype, window.CanvasRenderingContext2D?.prototype]) {
    if (!proto) continue;
    const name = proto === window.CanvasRenderingContext2D?.prototype ? 'drawImage' : 'drawArrays';
    const original = proto[name];
    proto[name] = function drawn(...args) {
      mark();
      return original.apply(this, args);
    };
  }
  document.addEventListener('DOMContentLoaded', () => {
    for (const v of document.querySelectorAll('video')) {
      if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(mark);
    }
  });
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
      `--ignore-certificate-errors-spki-list=${spki}`, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const out = {};
  try {
    for (let i = -1; i < LOADS; i++) {
      for (const p of pages) {
        const [name, url] = [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)];
        const context = await browser.newContext();
        const page = await context.newPage();
        await page.addInitScript(firstFrameProbe);
        await page.goto(url, { timeout: TIMEOUT });
        const ms = await page.waitForFunction(() => window.firstFrameMs, null, { timeout: TIMEOUT, polling: 20 });
        const took = Math.round(await ms.jsonValue());
        if (i >= 0) (out[name] ??= []).push(took);
        await context.close();
      }
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(out));
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
