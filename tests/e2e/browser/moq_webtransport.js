// Opens a Media over QUIC session from the system's headless Chromium as
// the server's pages do, and prints one JSON line with what it saw.
//   node moq_webtransport.js PAGE_BASE SESSION_URL SPKI_SHA256_BASE64
// The page fetches the WebTransport certificate's hash from PAGE_BASE +
// "/fingerprint" (the page server's own certificate is trusted by its key's
// hash alone), opens SESSION_URL with that hash offering "moqt-19", and
// reads the first bytes of the first unidirectional stream the server
// opens (its SETUP); then it opens a session offering no protocol.
// The page comes from 127.0.0.1 (see loopback_page.js).
const { printFromLoopbackPage } = require('./loopback_page');

const [base, url, spki] = process.argv.slice(2);

printFromLoopbackPage(async ([base, url]) => {
  const out = {};
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    out.fingerprint = await (await fetch(base + '/fingerprint')).text();
    const value = new Uint8Array(out.fingerprint.match(/../g).map((h) => parseInt(h, 16)));
    const hashes = [{ algorithm: 'sha-256', value }];
    const wt = new WebTransport(url, { serverCertificateHashes: hashes, protocols: ['moqt-19'] });
    await wt.ready;
    out.protocol = wt.protocol;
    const { value: stream } = await wt.incomingUnidirectionalStreams.getReader().read();
    const reader = stream.getReader();
    const got = [];
    while (got.length < 4) {
      const { value: chunk, done } = await reader.read();
      if (done) break;
      got.push(...chunk);
    }
    out.setup = hex(got.slice(0, 4));
    wt.close({ closeCode: 0, reason: '' });
    try {
      const bare = new WebTransport(url, { serverCertificateHashes: hashes });
      await bare.ready;
      out.bare = 'ready';
      bare.close();
    } catch (e) {
      out.bare = String(e);
    }
  } catch (e) {
    out.error = String(e);
  }
  return out;
}, [base, url], [`--ignore-certificate-errors-spki-list=${spki}`]);
