// Headless Chromium reads a path of the program's WebRTC server over WHEP,
// as a test page would: a receive-only offer for video and audio with
// every candidate, POSTed cross-origin (the pre-flight first), the answer
// set, the tracks played, then the decoded frames and the audio energy
// read from the receivers' statistics; at the end the session is DELETEd. Prints one
// JSON line with what happened.
//   node whep_read.js WHEP_URL
//
// The page comes from a small HTTP server of this script on 127.0.0.1 (a
// loopback origin, another port than the WebRTC server's).
const http = require('http');
const { chromium } = require('playwright-core');

const [url] = process.argv.slice(2);

async function read({ url }) {
  const result = { errors: [] };
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  // Played, as a watch page does: audio is decoded only for a sink.
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.autoplay = true;
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  // This reader trickles nothing: the offer goes with every candidate
  // (or what came within 5 s: a namespace without interfaces may never
  // end the gathering).
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 5000);
  });
  result.offerCandidates = (pc.localDescription.sdp.match(/a=candidate/g) || []).length;
  const res = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp,
  });
  result.status = res.status;
  result.etag = res.headers.get('ETag');
  result.id = res.headers.get('ID');
  result.location = res.headers.get('Location');
  const answer = await res.text();
  if (res.status !== 201) {
    result.errors.push(`POST: ${res.status} ${answer}`);
    return result;
  }
  await pc.setRemoteDescription({ type: 'answer', sdp: answer });
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') result.framesDecoded = s.framesDecoded || 0;
      if (s.kind === 'audio') result.audioEnergy = s.totalAudioEnergy || 0;
    });
    result.state = pc.connectionState;
    if (result.framesDecoded >= 30 && result.audioEnergy > 0) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  try {
    const del = await fetch(new URL(result.location, url), { method: 'DELETE' });
    result.deleteStatus = del.status;
  } catch (e) {
    result.errors.push('DELETE: ' + String(e));
  }
  pc.close();
  return result;
}

(async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>whep</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    console.log(JSON.stringify(await page.evaluate(read, { url })));
  } catch (e) {
    console.log(JSON.stringify({ errors: [String(e)] }));
  } finally {
    await browser.close();
    server.close();
  }
})();
