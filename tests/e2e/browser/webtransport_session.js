// Runs WebTransport sessions from the system's headless Chromium against a
// server under test and prints one JSON line with what it saw.
//   node webtransport_session.js URL SHA256_HEX MODE [COUNT]
// MODE "full": one session offering "moqt-19" that sends "echo me" on a
// bidirectional stream and reads the answer, reads the stream the server
// opens, sends COUNT unidirectional streams ("uni 0", "uni 1", ...), then
// closes with code 7 and "browser done"; then a second session, which the
// server closes. MODE "ready": whether a session becomes ready.
// The page comes from 127.0.0.1 (see loopback_page.js).
const { printFromLoopbackPage } = require('./loopback_page');

const [url, hash, mode, count] = process.argv.slice(2);

printFromLoopbackPage(async ([url, hash, mode, count]) => {
  const value = new Uint8Array(hash.match(/../g).map((h) => parseInt(h, 16)));
  const options = { serverCertificateHashes: [{ algorithm: 'sha-256', value }], protocols: ['moqt-19'] };
  const enc = (s) => new TextEncoder().encode(s);
  const readAll = async (readable) => {
    const chunks = [];
    for (const r = readable.getReader(); ;) {
      const { value, done } = await r.read();
      if (done) break;
      chunks.push(...value);
    }
    return new TextDecoder().decode(new Uint8Array(chunks));
  };
  const out = {};
  try {
    const wt = new WebTransport(url, options);
    await wt.ready;
    out.ready = true;
    out.protocol = wt.protocol;
    if (mode !== 'full') {
      wt.close({ closeCode: 0, reason: '' });
      return out;
    }
    const bidi = await wt.createBidirectionalStream();
    const w = bidi.writable.getWriter();
    await w.write(enc('echo me'));
    await w.close();
    out.echo = await readAll(bidi.readable);
    const incoming = await wt.incomingBidirectionalStreams.getReader().read();
    out.fromServer = await readAll(incoming.value.readable);
    // All at once, within the QUIC credit the server grants at first.
    await Promise.all(Array.from({ length: count }, async (_, i) => {
      const u = await wt.createUnidirectionalStream();
      const uw = u.getWriter();
      await uw.write(enc('uni ' + i));
      await uw.close();
    }));
    wt.close({ closeCode: 7, reason: 'browser done' });
    await wt.closed;
    const second = new WebTransport(url, options);
    await second.ready;
    out.closed = await second.closed;
  } catch (e) {
    out.error = String(e);
  }
  return out;
}, [url, hash, mode, Number(count || 0)]);
