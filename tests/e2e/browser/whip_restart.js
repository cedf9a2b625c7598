// Headless Chromium publishes its fake camera (H.264) and microphone to a
// WHIP endpoint of the program, then restarts ICE with restartIce(): the new
// offer's credentials and candidates go in one PATCH, whose fragment (the
// server's new credentials and candidates) completes the restart. The HTTP
// requests are made here, in Node, so that every answer header can be read.
// Prints one JSON line: the POST, the PATCH's status, "ETag" and fragment,
// the old and new ufrags and the video frames sent before and after the
// restart.
//   node whip_restart.js WHIP_URL
const { chromium } = require('playwright-core');

const [url] = process.argv.slice(2);

// The credentials, mids and candidates of a description, as a trickle
// fragment (the mid as the media line's index).
function fragmentOf(sdp) {
  const ufrag = sdp.match(/^a=ice-ufrag:(.*)\r$/m)[1];
  const pwd = sdp.match(/^a=ice-pwd:(.*)\r$/m)[1];
  let frag = `a=ice-ufrag:${ufrag}\r\na=ice-pwd:${pwd}\r\n`;
  sdp.split('\r\nm=').slice(1).forEach((section, i) => {
    const cands = section.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    if (cands.length === 0) return;
    frag += `m=${section.split('\r\n')[0]}\r\na=mid:${i}\r\n${cands.join('\r\n')}\r\n`;
  });
  return { ufrag, frag };
}

// Evaluates `fn` in the page every 200 ms until it gives a truthy value
// (page.waitForFunction takes a promise for a truthy value, so an async
// condition needs this).
async function waitUntil(page, fn, arg, timeout) {
  const end = Date.now() + timeout;
  while (!(await page.evaluate(fn, arg))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection'],
  });
  const result = { errors: [] };
  let ok = false;
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    // A secure origin for media capture, served by the browser's own request
    // interception: nothing listens.
    await page.route('http://localhost/', (route) => route.fulfill({ contentType: 'text/html', body: '<html></html>' }));
    await page.goto('http://localhost/');
    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 360 } });
      const video = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
      video.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs
        .filter((c) => c.mimeType.toLowerCase() === 'video/h264'));
      pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
      window.gathered = () => new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        setTimeout(resolve, 5000);
      });
      // The local ufrag of the transport's current ICE session, and whether
      // its selected pair has answered checks.
      window.transport = async () => {
        const stats = await pc.getStats();
        let out = { ufrag: null, answered: false };
        stats.forEach((s) => {
          if (s.type !== 'transport') return;
          out.ufrag = s.iceLocalUsernameFragment || null;
          const pair = stats.get(s.selectedCandidatePairId);
          out.answered = !!pair && pair.state === 'succeeded' && pair.responsesReceived > 0;
        });
        return out;
      };
      window.framesSent = async () => {
        let n = 0;
        (await pc.getStats()).forEach((s) => {
          if (s.type === 'outbound-rtp' && s.kind === 'video') n += s.framesSent || 0;
        });
        return n;
      };
      window.connected = () => new Promise((resolve, reject) => {
        const check = () => {
          if (pc.connectionState === 'connected') resolve();
          if (pc.connectionState === 'failed') reject(new Error('failed'));
        };
        pc.addEventListener('connectionstatechange', check);
        check();
      });
      await pc.setLocalDescription(await pc.createOffer());
      await window.gathered();
      return pc.localDescription.sdp;
    });
    const post = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: offer });
    const answer = await post.text();
    result.post = post.status;
    if (post.status !== 201) throw new Error(`POST: ${post.status} ${answer}`);
    const session = new URL(post.headers.get('location'), url).toString();
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    await page.evaluate(() => window.connected());
    await waitUntil(page, async () => (await window.framesSent()) > 30, null, 30000);
    result.framesBefore = await page.evaluate(() => window.framesSent());
    result.oldUfrag = answer.match(/^a=ice-ufrag:(.*)\r$/m)[1];

    // The restart: new local credentials and candidates in one PATCH.
    const restarted = await page.evaluate(async () => {
      window.pc.restartIce();
      await window.pc.setLocalDescription(await window.pc.createOffer());
      await window.gathered();
      return window.pc.localDescription.sdp;
    });
    const { ufrag: localUfrag, frag } = fragmentOf(restarted);
    result.localUfrag = localUfrag;
    const patch = await fetch(session, {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': '*' },
      body: frag,
    });
    result.patch = patch.status;
    result.etag = patch.headers.get('etag');
    result.contentType = patch.headers.get('content-type');
    result.fragment = await patch.text();
    if (patch.status !== 200) throw new Error(`PATCH: ${patch.status} ${result.fragment}`);
    result.newUfrag = result.fragment.match(/^a=ice-ufrag:(.*)\r$/m)[1];
    const pwd = result.fragment.match(/^a=ice-pwd:(.*)\r$/m)[1];
    const candidates = result.fragment.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    // The new answer: the first one with the server's new credentials and
    // candidates.
    const next = answer
      .replace(/^a=ice-ufrag:.*\r$/mg, `a=ice-ufrag:${result.newUfrag}\r`)
      .replace(/^a=ice-pwd:.*\r$/mg, `a=ice-pwd:${pwd}\r`)
      .replace(/^a=candidate:.*\r\n/mg, '')
      .replace(/^a=mid:(.*)\r$/mg, (line) => `${line}\n${candidates.join('\r\n')}\r`);
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), next);
    const before = result.framesBefore;
    await waitUntil(page, async ([n, u]) => {
      const t = await window.transport();
      return window.pc.connectionState === 'connected' && t.ufrag === u && t.answered &&
        (await window.framesSent()) > n + 50;
    }, [before, localUfrag], 30000);
    result.transport = await page.evaluate(() => window.transport());
    result.framesAfter = await page.evaluate(() => window.framesSent());
    result.state = await page.evaluate(() => window.pc.connectionState);
    result.deleteStatus = (await fetch(session, { method: 'DELETE' })).status;
    ok = true;
  } catch (e) {
    result.errors.push(String(e));
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(ok ? 0 : 1);
})();
