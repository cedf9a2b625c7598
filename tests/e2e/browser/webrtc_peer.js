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
// - browser_sends_h264, browser_sends_vp8: the page sends its fake camera at
//   1280x720 in that codec, and its microphone in Opus, to the tool, which
//   reads. Once the page's available bitrate has climbed (on the tool's
//   transport-wide feedback), the tool loses every 20th RTP datagram it
//   receives. The tool's remote tracks go on to two ffmpeg processes (each
//   given an SDP) that decode them, while the tool asks for key frames
//   (PLI) until the video decodes; the page's sender statistics (PLIs, key
//   frames, NACKs, retransmissions, available bitrate) and the tool's
//   counters are reported.
// - browser_simulcast: the page sends its camera at 1280x720 in VP8 as three
//   simulcast streams (rids "h", "m" and "l", each half the size of the
//   one before); the tool reads, and each stream becomes a remote track of
//   its own whose packets are counted.
// - browser_plays_h264: ffmpeg sends H.264 and Opus with -f rtp to the
//   tool's local tracks; the tool, publishing, loses every 20th RTP
//   datagram it sends; the page plays both and its receiver statistics
//   (frames decoded, audio energy, NACKs) are reported.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { launchBrowser, openLocalPage } = require('./webrtc_tool');

const [scenario, toolPath] = process.argv.slice(2);
const TIMEOUT = 30000;

(async () => {
  const result = { toolStates: [], toolMessages: [], toolChannels: [], pageMessages: [], pageStates: [], errors: [] };
  const sends = scenario.match(/^browser_sends_(h264|vp8)$/);
  const plays = scenario === 'browser_plays_h264';
  const simulcast = scenario === 'browser_simulcast';
  let toolArgs = ['--publish'];
  if (scenario === 'browser_offers') toolArgs = [];
  if (sends || simulcast) toolArgs = [];
  if (plays) toolArgs = ['--publish', '--video', 'H264', '--input', '--drop-outgoing', '20'];
  const tool = spawn(toolPath, toolArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
  const children = [];
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'webrtc-peer-'));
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

  const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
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
    await openLocalPage(page);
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
      } else if (mode.startsWith('browser_sends_')) {
        const codec = mode === 'browser_sends_h264' ? 'video/h264' : 'video/vp8';
        const stream = await navigator.mediaDevices.getUserMedia({
          audio: true, video: { width: { exact: 1280 }, height: { exact: 720 }, frameRate: 30 } });
        const video = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
        const all = RTCRtpSender.getCapabilities('video').codecs;
        const chosen = all.filter((c) => c.mimeType.toLowerCase() === codec &&
          (codec !== 'video/h264' || /packetization-mode=1/.test(c.sdpFmtpLine || '')));
        if (!chosen.length) throw new Error('the browser cannot send ' + codec);
        video.setCodecPreferences([...chosen, ...all.filter((c) => c.mimeType.toLowerCase() === 'video/rtx')]);
        const params = video.sender.getParameters();
        params.degradationPreference = 'maintain-resolution';
        await video.sender.setParameters(params);
        window.videoSender = video.sender;
        pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
      } else if (mode === 'browser_simulcast') {
        const stream = await navigator.mediaDevices.getUserMedia({
          video: { width: { exact: 1280 }, height: { exact: 720 }, frameRate: 30 } });
        const video = pc.addTransceiver(stream.getVideoTracks()[0], {
          direction: 'sendonly', streams: [stream],
          sendEncodings: [{ rid: 'h' }, { rid: 'm', scaleResolutionDownBy: 2 }, { rid: 'l', scaleResolutionDownBy: 4 }] });
        const all = RTCRtpSender.getCapabilities('video').codecs;
        video.setCodecPreferences(all.filter((c) => ['video/vp8', 'video/rtx'].includes(c.mimeType.toLowerCase())));
      } else if (mode === 'browser_plays_h264') {
        pc.addTransceiver('audio', { direction: 'recvonly' });
        pc.addTransceiver('video', { direction: 'recvonly' });
        pc.ontrack = (e) => {
          const el = document.createElement(e.track.kind);
          el.autoplay = true;
          el.srcObject = new MediaStream([e.track]);
          document.body.appendChild(el);
          el.play().catch(() => {});
        };
      } else if (mode === 'browser_receives') {
        pc.addTransceiver('audio', { direction: 'recvonly' });
        pc.addTransceiver('video', { direction: 'recvonly' });
      }
      if (mode === 'browser_offers' || mode === 'browser_receives') window.chat = pc.createDataChannel('chat');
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
    } else if (sends) {
      await browserOffer(false);
      await next((l) => l === 'state connected');
      await pageConnected();
      // Outbound statistics of the page's video sender, and the pair's bitrate.
      const senderStats = () => page.evaluate(async () => {
        const out = {};
        (await window.pc.getStats()).forEach((r) => {
          if (r.type === 'outbound-rtp' && r.kind === 'video') {
            out.pliCount = (out.pliCount || 0) + r.pliCount;
            out.nackCount = (out.nackCount || 0) + r.nackCount;
            out.keyFramesEncoded = (out.keyFramesEncoded || 0) + r.keyFramesEncoded;
            out.retransmittedPacketsSent = (out.retransmittedPacketsSent || 0) + r.retransmittedPacketsSent;
            out.frameWidth = r.frameWidth;
            out.frameHeight = r.frameHeight;
          }
          if (r.type === 'candidate-pair' && r.nominated && r.availableOutgoingBitrate) {
            out.availableOutgoingBitrate = r.availableOutgoingBitrate;
          }
        });
        return out;
      });
      const tracks = {};
      for (const kind of ['video', 'audio']) {
        const w = (await next((l) => l.startsWith('track ' + kind + ' '))).split(' ');
        tracks[kind] = { mid: w[2], rid: w[3], ssrc: w[4], pt: w[5], encoding: w[6], clock: w[7], channels: w[8],
          fmtp: unhex(w[9] || '') };
      }
      result.tracks = tracks;
      // Each remote track goes on to an ffmpeg that decodes it.
      const decode = (kind, port, limit) => {
        const t = tracks[kind];
        const sdp = ['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=velm', 'c=IN IP4 127.0.0.1', 't=0 0',
          `m=${kind} ${port} RTP/AVP ${t.pt}`,
          `a=rtpmap:${t.pt} ${t.encoding}/${t.clock}` + (Number(t.channels) > 0 ? '/' + t.channels : ''),
          ...(t.fmtp ? [`a=fmtp:${t.pt} ${t.fmtp}`] : []), ''].join('\r\n');
        const file = path.join(tmp, kind + '.sdp');
        fs.writeFileSync(file, sdp);
        const child = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-protocol_whitelist', 'file,udp,rtp', '-i', file,
          '-map', '0:0', ...limit, '-f', 'null', '-'], { stdio: ['ignore', 'ignore', 'pipe'] });
        children.push(child);
        let log = '';
        child.stderr.on('data', (d) => { log += d.toString(); });
        // ffmpeg opens its port before it reads its input; the tool's
        // packets then start to flow. The lines that describe the input
        // and its streams (codec, size) and the log's end (how it ended)
        // are kept: a starved ffmpeg fills the rest with progress and
        // late-packet lines.
        const kept = (text) => {
          if (text.length <= 3000) return text;
          const described = text.split(/[\r\n]+/).filter((l) => /^\s*(Input|Stream) #/.test(l));
          return [...described, '[...]', text.slice(-3000)].join('\n');
        };
        return new Promise((resolve) => child.on('exit', (code) => resolve({ code, log: kept(log) })));
      };
      // The available bitrate climbs on our transport-wide feedback.
      let climbed = await senderStats();
      for (let i = 0; i < 120 && !(climbed.availableOutgoingBitrate > 1.5e6); ++i) {
        await new Promise((r) => setTimeout(r, 500));
        climbed = await senderStats();
      }
      result.climbed = climbed;
      send('drop-incoming 20');
      const before = await senderStats();
      result.before = before;
      // The namespace is the test's own; its ports below the kernel's range
      // for ports it picks itself (32768 and up) are taken by nothing else,
      // while one in that range may be a socket of the tool or the browser.
      const videoDone = decode('video', 20000, ['-frames:v', '60']);
      const audioDone = decode('audio', 20002, ['-frames:a', '100']);
      send('forward video 20000');
      send('forward audio 20002');
      // Key frames on request, until the video decodes.
      let decoded = false;
      const plis = setInterval(() => { if (!decoded) send('pli'); }, 1000);
      send('pli');
      const [video, audio] = await Promise.race([
        Promise.all([videoDone, audioDone]),
        new Promise((_, reject) => setTimeout(() => reject(new Error('ffmpeg did not decode in time')), 60000)),
      ]);
      decoded = true;
      clearInterval(plis);
      result.ffmpegVideo = video;
      result.ffmpegAudio = audio;
      let after = await senderStats();
      for (let i = 0; i < 60 && !(after.nackCount > 0); ++i) {
        await new Promise((r) => setTimeout(r, 500));
        after = await senderStats();
      }
      result.after = after;
      send('stats');
      result.toolStats = Object.fromEntries((await next((l) => l.startsWith('stats '))).split(' ').slice(1)
        .map((kv) => kv.split('=')).filter((kv) => kv.length === 2).map(([k, v]) => [k, Number.isNaN(Number(v)) ? v : Number(v)]));
      result.trackStats = [await next((l) => l.startsWith('track-stats ')), await next((l) => l.startsWith('track-stats '))];
      ok = true;
    } else if (simulcast) {
      await browserOffer(false);
      await next((l) => l === 'state connected');
      await pageConnected();
      // Each stream is a track of its own, told apart by its rid.
      result.tracks = [];
      for (let i = 0; i < 3; ++i) result.tracks.push((await next((l) => l.startsWith('track video '))).split(' ').slice(1, 5));
      // All three carry packets.
      for (let i = 0; i < 120; ++i) {
        send('stats');
        await next((l) => l.startsWith('stats '));
        result.trackStats = [];
        for (let t = 0; t < 3; ++t) result.trackStats.push(await next((l) => l.startsWith('track-stats ')));
        if (result.trackStats.every((t) => !/ packets=0 /.test(t))) break;
        await new Promise((r) => setTimeout(r, 500));
      }
      ok = true;
    } else if (plays) {
      const vport = (await next((l) => l.startsWith('input video '))).split(' ')[2];
      const aport = (await next((l) => l.startsWith('input audio '))).split(' ')[2];
      await browserOffer(false);
      await next((l) => l === 'state connected');
      await pageConnected();
      const ffmpeg = spawn('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-re',
        '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
        '-t', '90',
        '-map', '0:v', '-c:v', 'libx264', '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency',
        '-g', '30', '-bf', '0', '-pix_fmt', 'yuv420p', '-x264-params', 'repeat-headers=1',
        '-f', 'rtp', '-payload_type', '96', '-pkt_size', '1200', `rtp://127.0.0.1:${vport}`,
        '-map', '1:a', '-c:a', 'libopus', '-ac', '2', '-b:a', '64k',
        '-f', 'rtp', '-payload_type', '111', '-pkt_size', '1200', `rtp://127.0.0.1:${aport}`],
      { stdio: ['ignore', 'ignore', 'inherit'] });
      children.push(ffmpeg);
      const receiverStats = () => page.evaluate(async () => {
        const out = {};
        (await window.pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') {
            out.framesDecoded = r.framesDecoded;
            out.nackCount = r.nackCount;
            out.frameWidth = r.frameWidth;
          }
          if (r.type === 'inbound-rtp' && r.kind === 'audio') {
            out.totalAudioEnergy = r.totalAudioEnergy;
            out.totalSamplesReceived = r.totalSamplesReceived;
          }
        });
        return out;
      });
      // Frames decode, the lost packets are asked for, and frames go on.
      const until = async (cond, what) => {
        for (let i = 0; i < 120; ++i) {
          const st = await receiverStats();
          if (cond(st)) return st;
          await new Promise((r) => setTimeout(r, 500));
        }
        throw new Error('the page never had ' + what + ': ' + JSON.stringify(await receiverStats()));
      };
      result.first = await until((st) => st.framesDecoded >= 30, 'decoded frames');
      result.nacked = await until((st) => st.nackCount > 0, 'NACKs sent');
      result.later = await until((st) => st.framesDecoded >= result.nacked.framesDecoded + 30, 'more frames');
      result.audio = await until((st) => st.totalAudioEnergy > 0, 'audio energy');
      send('stats');
      result.toolStats = (await next((l) => l.startsWith('stats ')));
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
    for (const c of children) c.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
    await browser.close();
    send('quit');
  }
  console.log(JSON.stringify(result));
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.log(JSON.stringify({ failure: String(e) }));
  process.exit(2);
});
