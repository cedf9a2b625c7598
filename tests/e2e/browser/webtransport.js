// Opens a WebTransport session from the system's headless Chromium and
// prints one JSON line: whether it became ready, how it closed, or the
// error.
//
// The page comes from a small HTTP server of this script on 127.0.0.1: a
// loopback origin is a secure context that Chromium lets reach loopback
// addresses, where a page the driver invented (a routed request) counts as
// public and its WebTransport to 127.0.0.1 is refused before a packet
// leaves. Host names resolve to nothing, so that the browser's own
// background requests stay on this machine.
//   node webtransport.js URL SHA256_HEX [LIMIT_SECONDS]
const http = require('http');
const { chromium } = require('playwright-core');

const [url, hash, limit] = process.argv.slice(2);

(async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>wt</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  let result;
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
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
    server.close();
  }
  console.log(JSON.stringify(result));
})().catch((e) => {
  console.log(JSON.stringify({ failure: String(e) }));
  process.exit(2);
});
