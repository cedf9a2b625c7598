// Headless Chromium's RTCPeerConnection against the stack's peer connection
// (the webrtc_peer tool, started here as a child), with fake camera and
// microphone. Prints one JSON line with what happened.
//   node webrtc_peer.js SCENARIO WEBRTC_PEER_TOOL
// Scenarios:
// - browser_offers: the page sends audio and video (sendonly) and opens a
//   "chat" channel; the tool, reading, answers. Once connected the page
//   sends "hello", the tool opens an unordered "KLV" channel and sends
//   "metadata"; then the page restarts ICE (restartIce) and, connected
//   again, sends "again".
// - browser_receives: the page offers receive-only audio and video and a
//   "chat" channel; the tool, publishing, answers; messages both ways.
// - tool_offers: the tool, publishing, offers; the page answers (receiving
//   only) and the KLV channel reaches the page.
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const readline = require('readline');

const [scenario, toolPath] = process.argv.slice(2);
const TIMEOUT = 30000;

(async () => {
  const result = { toolStates: [], toolMessages: [], toolChannels: [], pageMessages: [], pageStates: [], errors: [] };
  const tool = spawn(toolPath, scenario === 'browser_offers' ? [] : ['--publish'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiters = [];
  const send = (line) => tool.stdin.write(line + '\n');
  // Resolves with the first event line that `match` accepts, now or later.
  const events = [];
  const next = (match) => new Promise((resolve, reject) => {
    const found = events.find(match);
    if (found) {
      events.splice(events.indexOf(found), 1);
      resolve(found);
      return;
    }
    const timer = setTimeout(() => reject(new Error('no event in time')), TIMEOUT);
    waiters.push({ match, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection'],
  });
  let ok = false;
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    // Candidates are handed over only after the description of their
    // generation: the page's wait while the tool has not seen its offer,
    // the tool's wait (on the page's side) for its answer.
    let holdPage = null;
    let holdTool = Promise.resolve();
    await page.exposeFunction('velmCandidate', (c) => {
      if (holdPage) holdPage.push(c);
      else send('candidate ' + c);
    });
    await page.exposeFunction('velmState', (s) => result.pageStates.push(s));
    await page.exposeFunction('velmMessage', (label, text) => result.pageMessages.push([label, text]));
    // A page of a secure origin (media capture needs one), served by the
    // browser's own request interception: nothing listens.
    await page.route('http://localhost/', (route) => route.fulfill({ contentType: 'text/html', body: '<html></html>' }));
    await page.goto('http://localhost/');
    await page.evaluate(async (mode) => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.velmCandidate(e.candidate.candidate); };
      pc.onconnectionstatechange = () => window.velmState(pc.connectionState);
      window.velmMessages = [];
      // Candidates that come before the description they belong to wait.
      window.pending = [];
      window.addCandidate = async (c) => {
        if (!pc.remoteDescription) window.pending.push(c);
        else await pc.addIceCandidate(c);
      };
      window.setRemote = async (d) => {
        await pc.setRemoteDescription(d);
        for (const c of window.pending.splice(0)) await pc.addIceCandidate(c);
      };
      pc.ondatachannel = (e) => {
        e.channel.onmessage = (m) => {
          const label = e.channel.label + (e.channel.ordered ? '' : ':unordered');
          window.velmMessages.push(label + ' ' + m.data);
          window.velmMessage(label, m.data);
        };
      };
      if (mode === 'browser_offers') {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
        for (const t of stream.getTracks()) pc.addTransceiver(t, { direction: 'sendonly', streams: [stream] });
      } else if (mode === 'browser_receives') {
        pc.addTransceiver('audio', { direction: 'recvonly' });
        pc.addTransceiver('video', { direction: 'recvonly' });
      }
      if (mode !== 'tool_offers') window.chat = pc.createDataChannel('chat');
    }, scenario);

    const rl = readline.createInterface({ input: tool.stdout });
    rl.on('line', async (line) => {
      const words = line.split(' ');
      if (words[0] === 'candidate') {
        const [, mline, mid] = words;
        const text = words.slice(3).join(' ');
        await holdTool;
        await page.evaluate(([c, m, i]) => window.addCandidate({ candidate: c, sdpMid: m, sdpMLineIndex: i }),
          [text, mid, Number(mline)]).catch((e) => result.errors.push('addIceCandidate: ' + e));
        return;
      }
      if (words[0] === 'state') result.toolStates.push(words[1]);
      if (words[0] === 'message') result.toolMessages.push(words.slice(2).join(' '));
      if (words[0] === 'channel') result.toolChannels.push(words[2]);
      if (words[0] === 'error') result.errors.push(line);
      const w = waiters.find((x) => x.match(line));
      if (w) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      } else {
        events.push(line);
      }
    });
    const hex = (s) => Buffer.from(s).toString('hex');
    const unhex = (h) => Buffer.from(h, 'hex').toString();
    const pageConnected = () => page.waitForFunction(() => window.pc.connectionState === 'connected', null,
      { timeout: TIMEOUT, polling: 100 });

    // The page offers and the tool answers (again after restartIce).
    const browserOffer = async (restart) => {
      holdPage = [];
      let answered;
      holdTool = new Promise((resolve) => { answered = resolve; });
      const offer = await page.evaluate(async (r) => {
        if (r) window.pc.restartIce();
        const o = await window.pc.createOffer();
        await window.pc.setLocalDescription(o);
        return o.sdp;
      }, restart);
      send('answer ' + hex(offer));
      for (const c of holdPage) send('candidate ' + c);
      holdPage = null;
      const answer = unhex((await next((l) => l.startsWith('answer '))).split(' ')[1]);
      await page.evaluate((sdp) => window.setRemote({ type: 'answer', sdp }), answer);
      answered();
    };

    const pageGot = (text) => page.waitForFunction((t) => window.velmMessages.includes(t), text,
      { timeout: TIMEOUT, polling: 100 });
    // Messages both ways: the page's channel to the tool, the tool's
    // unordered KLV channel to the page.
    const exchange = async () => {
      await page.waitForFunction(() => window.chat.readyState === 'open', null, { timeout: TIMEOUT });
      await page.evaluate(() => window.chat.send('hello'));
      await next((l) => l.startsWith('message ') && l.endsWith(' hello'));
      send('open KLV unordered');
      const id = (await next((l) => l.startsWith('channel ') && l.endsWith(' KLV'))).split(' ')[1];
      send(`send ${id} metadata`);
      await pageGot('KLV:unordered metadata');
    };

    if (scenario === 'browser_offers') {
      await browserOffer(false);
      await next((l) => l === 'state connected');
      await pageConnected();
      await exchange();
      // An ICE restart: new credentials on both sides, the connection stays.
      await browserOffer(true);
      result.restartAnswered = true;
      await page.evaluate(() => window.chat.send('again'));
      await next((l) => l.startsWith('message ') && l.endsWith(' again')).catch(async (e) => {
        send('stats');
        result.stats = await next((l) => l.startsWith('stats '));
        result.pagePair = await page.evaluate(async () => {
          const out = [];
          (await window.pc.getStats()).forEach((r) => {
            if (r.type === 'candidate-pair' && r.nominated) out.push([r.state, r.localCandidateId, r.remoteCandidateId, r.bytesSent]);
            if (r.type === 'transport') out.push(['transport', r.selectedCandidatePairId, r.iceState]);
          });
          return out;
        });
        throw e;
      });
      await page.waitForFunction(() => window.pc.iceGatheringState === 'complete', null, { timeout: TIMEOUT });
      ok = true;
    } else if (scenario === 'browser_receives') {
      await browserOffer(false);
      await next((l) => l === 'state connected');
      await pageConnected();
      await exchange();
      result.answerSends = (await page.evaluate(() => window.pc.remoteDescription.sdp)).split('a=sendonly').length - 1;
      ok = true;
    } else {
      send('offer');
      const offer = unhex((await next((l) => l.startsWith('offer '))).split(' ')[1]);
      const answer = await page.evaluate(async (sdp) => {
        await window.setRemote({ type: 'offer', sdp });
        const a = await window.pc.createAnswer();
        await window.pc.setLocalDescription(a);
        return a.sdp;
      }, offer);
      send('set-answer ' + hex(answer));
      await next((l) => l === 'ok set-answer');
      await next((l) => l === 'state connected');
      await pageConnected();
      send('open KLV unordered');
      const id = (await next((l) => l.startsWith('channel ') && l.endsWith(' KLV'))).split(' ')[1];
      send(`send ${id} metadata`);
      await pageGot('KLV:unordered metadata');
      ok = true;
    }
    result.ok = ok;
  } catch (e) {
    result.errors.push(String(e));
  } finally {
    await browser.close();
    send('quit');
  }
  console.log(JSON.stringify(result));
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.log(JSON.stringify({ failure: String(e) }));
  process.exit(2);
});
