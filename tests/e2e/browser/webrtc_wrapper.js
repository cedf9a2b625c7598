// Headless Chromium publishing its fake camera (H.264) and microphone (Opus)
// to the system's reading peer connection (the webrtc_wrapper_peer tool,
// started here as a child). Prints one JSON line with what happened.
//   node webrtc_wrapper.js TOOL [TOOL ARGUMENTS...]
// The page offers (sendonly), the tool answers with every candidate, the
// page trickles its candidates; the tool gathers the tracks, reads them and
// reports; the page's statistics then show the key-frame requests it got.
const { startTool, launchBrowser, openLocalPage, toolExited } = require('./webrtc_tool');

// With VELM_SIMULCAST set the page sends VP8 in three encodings (rids h, m
// and l, the last two scaled down) instead of H.264.
const [toolPath, ...toolArgs] = process.argv.slice(2);
const simulcast = Boolean(process.env.VELM_SIMULCAST);
const TIMEOUT = 60000;

(async () => {
  const result = { errors: [], lines: [] };
  const { tool, send, next } = startTool(toolPath, toolArgs, {
    timeout: TIMEOUT,
    onLine: (line) => {
      result.lines.push(line.startsWith('answer ') ? 'answer' : line);
      if (line.startsWith('error')) result.errors.push(line);
      return false;
    },
  });

  const browser = await launchBrowser();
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
    const offer = await page.evaluate(async (simulcast) => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) window.velmCandidate(e.candidate.candidate); };
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: true, video: simulcast ? { width: { exact: 1280 }, height: { exact: 720 } } : { width: 640, height: 360 } });
      const all = RTCRtpSender.getCapabilities('video').codecs;
      if (simulcast) {
        const video = pc.addTransceiver(stream.getVideoTracks()[0], {
          direction: 'sendonly', streams: [stream],
          sendEncodings: [{ rid: 'h' }, { rid: 'm', scaleResolutionDownBy: 2 }, { rid: 'l', scaleResolutionDownBy: 4 }] });
        video.setCodecPreferences(all.filter((c) => ['video/vp8', 'video/rtx'].includes(c.mimeType.toLowerCase())));
        pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
        const o = await pc.createOffer();
        await pc.setLocalDescription(o);
        return o.sdp;
      }
      const video = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
      const h264 = all.filter((c) => c.mimeType.toLowerCase() === 'video/h264' &&
        /packetization-mode=1/.test(c.sdpFmtpLine || '') && /profile-level-id=42e01f/.test(c.sdpFmtpLine || ''));
      if (!h264.length) throw new Error('the browser cannot send constrained baseline H.264');
      video.setCodecPreferences([...h264, ...all.filter((c) => c.mimeType.toLowerCase() === 'video/rtx')]);
      pc.addTransceiver(stream.getAudioTracks()[0], { direction: 'sendonly', streams: [stream] });
      const o = await pc.createOffer();
      await pc.setLocalDescription(o);
      return o.sdp;
    }, simulcast);
    send('answer ' + Buffer.from(offer).toString('hex'));
    const answer = Buffer.from((await next((l) => l.startsWith('answer '))).split(' ')[1], 'hex').toString();
    result.answerHasEnd = answer.includes('a=end-of-candidates');
    result.answerCandidates = answer.split('\r\n').filter((l) => l.startsWith('a=candidate:'))
      .map((l) => l.split(' ').slice(1).join(' '));
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    answered = true;
    for (const c of held.splice(0)) send('candidate ' + c);

    send('read 100');
    result.tracks = (await next((l) => l.startsWith('tracks'))).split(' ').slice(1);
    result.packets = (await next((l) => l.startsWith('packets'))).split(' ').slice(1);
    const stats = {};
    for (const kv of (await next((l) => l.startsWith('stats '))).split(' ').slice(1)) {
      const [k, v] = kv.split('=');
      stats[k] = Number(v);
    }
    result.stats = stats;
    result.local = (await next((l) => l.startsWith('local'))).split(' ')[1] || '';
    // Key-frame requests arrive every 2 s: wait for two.
    const pliCount = () => page.evaluate(async () => {
      let pli = 0;
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'video') pli = r.pliCount || 0;
      });
      return pli;
    });
    const deadline = Date.now() + TIMEOUT;
    result.pliCount = await pliCount();
    while (result.pliCount < 2 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      result.pliCount = await pliCount();
    }
    ok = true;
  } catch (e) {
    result.errors.push(String(e && e.stack ? e.stack : e));
  } finally {
    send('quit');
    await browser.close().catch(() => {});
    await toolExited(tool);
    result.ok = ok;
    console.log(JSON.stringify(result));
  }
})();
