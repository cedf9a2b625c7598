// Headless Chromium playing a path's stream through FromStream and the
// system's publishing peer connection (the webrtc_from_stream tool, started
// here as a child), the stream written with ffmpeg's RTP as an RTSP
// publisher writes it. Prints one JSON line with what happened.
//   node webrtc_from_stream_play.js TOOL FOLDER CODEC
// CODEC is "vp8" or "h264" (both with stereo Opus). The page offers to
// receive video and audio (as a WHEP player does), the tool answers with
// every candidate; the page counts decoded frames and the audio's energy.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startTool, launchBrowser, openLocalPage, toolExited } = require('./webrtc_tool');

const [toolPath, folder, codec] = process.argv.slice(2);
const TIMEOUT = 60000;
const VIDEO = {
  vp8: ['-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '400k'],
  h264: ['-c:v', 'libx264', '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency', '-bf', '0',
    '-pix_fmt', 'yuv420p', '-x264-params', 'repeat-headers=1'],
};

(async () => {
  const result = { errors: [], states: [] };
  const { tool, send, next } = startTool(toolPath, [], {
    timeout: TIMEOUT,
    onLine: (line) => {
      if (line.startsWith('error')) result.errors.push(line);
      return line.startsWith('candidate ');  // the answer holds them all
    },
  });
  let ffmpeg = null;

  const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  let ok = false;
  try {
    const inputs = (await next((l) => l.startsWith('inputs '))).split(' ');
    const sdpPath = path.join(folder, 'in.sdp');
    fs.rmSync(sdpPath, { force: true });
    ffmpeg = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-re',
      '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-map', '0:v', ...VIDEO[codec], '-g', '30', '-f', 'rtp', '-pkt_size', '1200', `rtp://127.0.0.1:${inputs[1]}`,
      '-map', '1:a', '-c:a', 'libopus', '-ac', '2', '-f', 'rtp', '-pkt_size', '1200', `rtp://127.0.0.1:${inputs[2]}`,
      '-sdp_file', sdpPath], { stdio: ['ignore', 'ignore', 'inherit'] });
    // ffmpeg writes the description once both outputs started.
    const deadline = Date.now() + TIMEOUT;
    let sdp = '';
    while (Date.now() < deadline) {
      sdp = fs.existsSync(sdpPath) ? fs.readFileSync(sdpPath, 'utf8') : '';
      if ((sdp.match(/^m=/gm) || []).length === 2) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    send('sdp ' + Buffer.from(sdp).toString('hex'));
    result.tracks = (await next((l) => l.startsWith('tracks'))).split(' ').slice(1);

    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    await page.exposeFunction('velmCandidate', (c) => send('candidate ' + c));
    await page.exposeFunction('velmState', (s) => result.states.push(s));
    await openLocalPage(page);
    const offer = await page.evaluate(async () => {
      // With capture allowed Chrome announces its plain host addresses (here
      // only loopback) instead of hiding them behind mDNS names.
      (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.velmCandidate(e.candidate.candidate); };
      pc.onconnectionstatechange = () => window.velmState(pc.connectionState);
      pc.ontrack = (e) => {
        const el = document.createElement(e.track.kind);
        el.autoplay = true;
        el.srcObject = new MediaStream([e.track]);
        document.body.appendChild(el);
        el.play().catch(() => {});
      };
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      const o = await pc.createOffer();
      await pc.setLocalDescription(o);
      return o.sdp;
    });
    send('answer ' + Buffer.from(offer).toString('hex'));
    const answer = Buffer.from((await next((l) => l.startsWith('answer '))).split(' ')[1], 'hex').toString();
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    await next((l) => l === 'connected');

    const stats = () => page.evaluate(async () => {
      const s = { frames: 0, energy: 0, videoCodec: '', audioCodec: '' };
      const report = await window.pc.getStats();
      report.forEach((r) => {
        if (r.type !== 'inbound-rtp') return;
        const c = report.get(r.codecId);
        if (r.kind === 'video') {
          s.frames = r.framesDecoded || 0;
          s.videoCodec = c ? c.mimeType : '';
        } else {
          s.energy = r.totalAudioEnergy || 0;
          s.audioCodec = c ? c.mimeType : '';
        }
      });
      return s;
    });
    let s = await stats();
    while ((s.frames < 60 || s.energy <= 0) && Date.now() < deadline + TIMEOUT) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      s = await stats();
    }
    result.stats = s;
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
