// Headless Chromium playing what the system's publishing peer connection
// (the webrtc_wrapper_peer tool with --publish, started here as a child)
// sends: ffmpeg's VP8 and Opus RTP, fed into the tool's tracks. Prints one
// JSON line with what happened.
//   node webrtc_wrapper_play.js TOOL
// The tool offers with trickle ICE and the page answers; once video frames
// are decoded the tool sends a message on its KLV data channel, restarts
// ICE with a new partial offer, and frames go on being decoded.
const { spawn } = require('child_process');
const { startTool, launchBrowser, openLocalPage, toolExited } = require('./webrtc_tool');

const [toolPath] = process.argv.slice(2);
const TIMEOUT = 60000;

(async () => {
  const result = { errors: [], states: [] };
  let onCandidate = null;
  const { tool, send, next } = startTool(toolPath, ['--publish'], {
    timeout: TIMEOUT,
    onLine: (line) => {
      if (process.env.VELM_DEBUG) console.error('tool: ' + line.slice(0, 120));
      if (line.startsWith('error')) result.errors.push(line);
      if (line.startsWith('candidate ') && onCandidate) {
        onCandidate(line);
        return true;
      }
      return false;
    },
  });
  let ffmpeg = null;

  const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  let ok = false;
  try {
    const ready = (await next((l) => l.startsWith('ready '))).split(' ');
    ffmpeg = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-re',
      '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-map', '0:v', '-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '400k', '-g', '30',
      '-f', 'rtp', `rtp://127.0.0.1:${ready[1]}?pkt_size=1200`,
      '-map', '1:a', '-c:a', 'libopus', '-f', 'rtp', `rtp://127.0.0.1:${ready[2]}?pkt_size=1200`],
    { stdio: ['ignore', 'ignore', 'inherit'] });

    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    await page.exposeFunction('velmCandidate', (c) => {
      if (process.env.VELM_DEBUG) console.error('page: ' + c);
      send('candidate ' + c);
    });
    await page.exposeFunction('velmState', (s) => result.states.push(s));
    await openLocalPage(page);
    await page.evaluate(async () => {
      // With capture allowed Chrome announces its plain host addresses (here
      // only loopback) instead of hiding them behind mDNS names.
      (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.velmCandidate(e.candidate.candidate); };
      pc.onconnectionstatechange = () => window.velmState(pc.connectionState);
      window.kinds = [];
      window.messages = [];
      pc.ondatachannel = (e) => {
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => {
          const text = typeof m.data === 'string' ? m.data : new TextDecoder().decode(m.data);
          window.messages.push([e.channel.label, e.channel.ordered, text]);
        };
      };
      pc.ontrack = (e) => {
        window.kinds.push(e.track.kind);
        const el = document.createElement(e.track.kind);
        el.autoplay = true;
        el.muted = true;
        el.srcObject = new MediaStream([e.track]);
        document.body.appendChild(el);
        el.play().catch(() => {});
      };
      window.pending = [];
      window.addCandidate = async (c) => {
        if (!pc.remoteDescription) window.pending.push(c);
        else await pc.addIceCandidate(c);
      };
      window.answerOffer = async (sdp) => {
        await pc.setRemoteDescription({ type: 'offer', sdp });
        for (const c of window.pending.splice(0)) await pc.addIceCandidate(c);
        const a = await pc.createAnswer();
        await pc.setLocalDescription(a);
        return a.sdp;
      };
    });
    onCandidate = (line) => {
      const words = line.split(' ');
      page.evaluate(([mid, c]) => window.addCandidate({ candidate: c, sdpMid: mid }), [words[1], words.slice(2).join(' ')])
        .catch((e) => result.errors.push('addIceCandidate: ' + e));
    };
    const frames = () => page.evaluate(async () => {
      let n = 0;
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0;
      });
      return n;
    });
    const waitFrames = async (min) => {
      const deadline = Date.now() + TIMEOUT;
      let n = await frames();
      while (n < min && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        n = await frames();
      }
      return n;
    };
    const exchange = async (restart) => {
      send(restart ? 'offer restart' : 'offer');
      const offer = Buffer.from((await next((l) => l.startsWith('offer '))).split(' ')[1], 'hex').toString();
      const answer = await page.evaluate((sdp) => window.answerOffer(sdp), offer);
      send('set-answer ' + Buffer.from(answer).toString('hex'));
      await next((l) => l === 'ok set-answer');
    };

    await exchange(false);
    send('wait');
    await next((l) => l === 'connected');
    result.framesBefore = await waitFrames(30);
    result.kinds = await page.evaluate(() => window.kinds);
    // The channel opens once connected; a message sent before it opened is
    // dropped, so send until one arrives.
    const deadline = Date.now() + TIMEOUT;
    while (Date.now() < deadline && (await page.evaluate(() => window.messages.length)) === 0) {
      send('send metadata');
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    result.messages = (await page.evaluate(() => window.messages)).slice(0, 1);
    await exchange(true);
    result.framesAfter = await waitFrames(result.framesBefore + 60);
    result.lastState = await page.evaluate(() => window.pc.connectionState);
    ok = true;
  } catch (e) {
    result.errors.push(String(e && e.stack ? e.stack : e));
  } finally {
    if (ffmpeg) ffmpeg.kill('SIGKILL');
    send('quit');
    await browser.close().catch(() => {});
    await toolExited(tool);
    result.ok = ok;
    console.log(JSON.stringify(result));
  }
})();
