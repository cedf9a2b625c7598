// Opens a WebTransport session from the system's headless Chromium and
// prints one JSON line: whether it became ready, how it closed, or the
// error. The page comes from 127.0.0.1 (see loopback_page.js).
//   node webtransport.js URL SHA256_HEX [LIMIT_SECONDS]
const { printFromLoopbackPage } = require('./loopback_page');

const [url, hash, limit] = process.argv.slice(2);

printFromLoopbackPage(async ([url, hash, limit]) => {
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
