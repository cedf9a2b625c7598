// Opens a WebTransport session from the system's headless Chromium and
// prints one JSON line: whether it became ready, how it closed, or the
// error. The page is a blank one on http://localhost (a secure context,
// served by the browser itself), so no server is needed beside the one
// under test.
//   node webtransport.js URL SHA256_HEX [LIMIT_SECONDS]
const { chromium } = require('playwright-core');

const [url, hash, limit] = process.argv.slice(2);

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  let result;
  try {
    const page = await browser.newPage();
    await page.route('http://localhost/**', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>wt</title>' }));
    await page.goto('http://localhost/');
    result = await page.evaluate(async ([url, hash, limit]) => {
      const value = new Uint8Array(hash.match(/../g).map((h) => parseInt(h, 16)));
      const out = { ready: false };
      try {
        const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value }] });
        const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('time-out')), 1000 * limit));
        await Promise.race([wt.ready, timer]);
        out.ready = true;
        out.closed = await Promise.race([wt.closed, timer]);
      } catch (e) {
        out.error = String(e);
      }
      return out;
    }, [url, hash, Number(limit || 30)]);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
})().catch((e) => {
  console.log(JSON.stringify({ failure: String(e) }));
  process.exit(2);
});
