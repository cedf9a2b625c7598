// Headless Chromium on the program's publish page (/{path}/publish) with its
// fake camera and microphone: waits for the form, chooses the video codec
// in its list (the choice goes into the page's query), presses "publish"
// and waits until the page's message clears (the connection stands). Prints
// one JSON line: the page's status and headers, the codecs the lists
// offered, the page's query, the message line, the status of the page's WHIP
// POST and the browser's errors; then keeps publishing until stdin closes. A
// page that is not 200 only gets its status and headers printed.
// With a third argument, only waits until the page's message line reads it
// and prints that line. Host names ending in ".test" lead to 127.0.0.1.
//   node publish_page.js PAGE_URL VIDEO_CODEC [MESSAGE]
const { chromium } = require('playwright-core');

const [url, videoCodec, expectedMessage] = process.argv.slice(2);

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection', '--host-resolver-rules=MAP *.test 127.0.0.1'],
  });
  const result = { errors: [], posts: [] };
  let ok = false;
  try {
    const context = await browser.newContext();
    await context.grantPermissions(['camera', 'microphone']);
    const page = await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    page.on('response', (r) => {
      if (r.request().method() === 'POST') result.posts.push(r.status());
      // Kept before the navigation's end: Chromium fails the navigation of
      // a page that asks for credentials it does not have.
      if (r.request().isNavigationRequest() && result.pageStatus === undefined) {
        result.pageStatus = r.status();
        result.pageHeaders = r.headers();
      }
    });
    const response = await page.goto(url).catch((e) => {
      if (result.pageStatus === undefined) throw e;
      return null;
    });
    if (response === null || response.status() !== 200) {
      result.navigation = response === null ? 'failed' : 'done';
    } else if (expectedMessage !== undefined) {
      await page.waitForFunction((m) => document.getElementById('message').innerText === m, expectedMessage,
        { timeout: 60000, polling: 200 });
      result.message = await page.evaluate(() => document.getElementById('message').innerText);
    } else {
      await page.waitForSelector('#form', { state: 'visible', timeout: 60000 });
      result.videoCodecs = await page.$$eval('#video-codec option', (os) => os.map((o) => o.value));
      result.audioCodecs = await page.$$eval('#audio-codec option', (os) => os.map((o) => o.value));
      await page.selectOption('#video-codec', videoCodec);
      result.query = await page.evaluate(() => window.location.search);
      await page.click('#publish-button');
      await page.waitForFunction(() => document.getElementById('message').innerText === 'connecting',
        null, { timeout: 30000, polling: 50 }).catch(() => {});
      await page.waitForFunction(() => document.getElementById('message').innerText === '',
        null, { timeout: 60000, polling: 200 });
      result.message = await page.evaluate(() => document.getElementById('message').innerText);
      ok = true;
    }
    console.log(JSON.stringify(result));
    if (ok) {
      await new Promise((resolve) => {
        process.stdin.on('data', () => {});
        process.stdin.on('end', resolve);
        process.stdin.on('close', resolve);
      });
    }
  } catch (e) {
    result.failure = String(e);
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
  process.exit(ok ? 0 : 1);
})();
