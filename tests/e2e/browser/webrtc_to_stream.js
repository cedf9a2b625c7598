// Headless Chromium publishing its fake camera (H.264 or VP8) and microphone
// (Opus) to the system's reading peer connection, whose tracks ToStream
// feeds into a stream (the webrtc_to_stream tool, started here as a child);
// ffmpeg reads the stream's RTP through the description the tool writes and
// prints every packet's PTS (framemd5). Prints one JSON line with what
// happened.
//   node webrtc_to_stream.js TOOL FOLDER CODEC [--absolute]
// CODEC is "h264" or "vp8". The page offers (sendonly), the tool answers
// with every candidate, the page trickles its candidates.
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');
const { startTool, launchBrowser, openLocalPage, toolExited } = require('./webrtc_tool');

const [toolPath, folder, codec, ...flags] = process.argv.slice(2);
const TIMEOUT = 60000;
const PORTS = [40000, 40002];
const UNITS = 300;

(async () => {
  const result = { errors: [], lines: [] };
  const sdpPath = path.join(folder, 'out.sdp');
  const md5Path = path.join(folder, 'out.framemd5');
  const { tool, send, next } = startTool(toolPath, [...flags, sdpPath, String(PORTS[0]), String(PORTS[1])], {
    timeout: TIMEOUT,
    stderr: 'pipe',
    onLine: (line) => {
      result.lines.push(line.startsWith('answer ') ? 'answer' : line);
      if (line.startsWith('error')) result.errors.push(line);
      return false;
    },
  });
  result.toolLog = [];
  readline.createInterface({ input: tool.stderr }).on('line', (line) => {
    if (/without absolute time|skipping/.test(line)) result.toolLog.push(line);
  });

  const browser = await launchBrowser();
  let ffmpeg = null;
  let ok = false;
  try {
    await next((l) => l === 'ready');
    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    const held = [];
    let answered = false;
    await page.exposeFunction('velmCandidate', (c) => {
      if (answered) send('candidate ' + c);
      else held.push(c);
    });
    await openLocalPage(page);
    const offer = await page.evaluate(async (codec) => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.velmCandidate(e.candidate.candidate); };
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 360 } });
      const all = RTCRtpSender.getCapabilities('video').codecs;
      const video = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
      const wanted = all.filter((c) => c.mimeType.toLowerCase() === 'video/' + codec &&
        (codec !== 'h264' || (/packetization-mode=1/.test(c.sdpFmtpLine || '') &&
          /profile-level-id=42e01f/.test(c.sdpFmtpLine || ''))));
      if (!wanted.length) throw new Error('the browser cannot send ' + codec);
      video.setCodecPreferences(wanted);
      pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
      const o = await pc.createOffer();
      await pc.setLocalDescription(o);
      return o.sdp;
    }, codec);
    send('answer ' + Buffer.from(offer).toString('hex'));
    const answer = Buffer.from((await next((l) => l.startsWith('answer '))).split(' ')[1], 'hex').toString();
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    answered = true;
    for (const c of held.splice(0)) send('candidate ' + c);

    send('read ' + UNITS);
    result.tracks = (await next((l) => l.startsWith('tracks'))).split(' ').slice(1);
    // The description is written before the first packet goes.
    ffmpeg = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-protocol_whitelist', 'file,udp,rtp',
      '-i', sdpPath, '-map', '0', '-f', 'framemd5', md5Path], { stdio: ['ignore', 'ignore', 'pipe'] });
    result.ffmpegErrors = '';
    ffmpeg.stderr.on('data', (d) => { result.ffmpegErrors += d; });
    result.units = (await next((l) => l.startsWith('units '))).split(' ').slice(1).map(Number);
    result.ptsDecreasing = (await next((l) => l.startsWith('pts-decreasing '))).split(' ').slice(1).map(Number);
    result.ntp = (await next((l) => l.startsWith('ntp '))).split(' ').slice(1).map(Number);
    result.wall = Number((await next((l) => l.startsWith('wall '))).split(' ')[1]);
    ok = true;
  } catch (e) {
    result.errors.push(String(e && e.stack ? e.stack : e));
  } finally {
    if (ffmpeg) {
      // ffmpeg ends its output on SIGINT.
      const exited = new Promise((resolve) => { ffmpeg.on('exit', resolve); setTimeout(resolve, 10000); });
      ffmpeg.kill('SIGINT');
      await exited;
    }
    send('quit');
    await browser.close().catch(() => {});
    await toolExited(tool);
    result.ok = ok;
    console.log(JSON.stringify(result));
  }
})();
