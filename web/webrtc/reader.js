'use strict';

// A WHEP client for browsers: reads a path of the server (or of any server
// that speaks WHEP with trickle ICE) over WebRTC and retries every 2 s on
// any failure.
//
//   const reader = new RelaynoxWebRTCReader({
//     url: new URL('whep', window.location.href) + window.location.search,
//     user: '', pass: '', token: '',
//     onError: (err) => { ... },
//     onTrack: (evt) => { video.srcObject = evt.streams[0]; },
//     onDataChannel: (evt) => { ... },
//   });
//   reader.close();
//
// Served after session.js (the session with the endpoint, the retries and
// the SDP helpers), inside one function scope.
(() => {
  // The channel layouts of multichannel Opus the server sends.
  const multiOpusParams = {
    3: 'channel_mapping=0,2,1;num_streams=2;coupled_streams=1',
    4: 'channel_mapping=0,1,2,3;num_streams=2;coupled_streams=2',
    5: 'channel_mapping=0,4,1,2,3;num_streams=3;coupled_streams=2',
    6: 'channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2',
    7: 'channel_mapping=0,4,1,2,3,5,6;num_streams=4;coupled_streams=4',
    8: 'channel_mapping=0,6,1,4,5,2,3,7;num_streams=5;coupled_streams=4',
  };

  // Codecs that browsers receive without offering them.
  const probedCodecs = [
    ['pcma/8000/2', ''],
    ['multiopus/48000/6', 'channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2'],
    ['L16/48000/2', ''],
  ];

  // The first payload type from 30 to 127, leaving out 64 to 95, that no
  // section uses.
  const reservePayloadType = (sections) => {
    const used = new Set();
    for (const s of sections) {
      const m = s.match(/^m=\S+ \S+ \S+ (.*)$/m);
      if (m !== null) {
        for (const pt of m[1].split(' ')) used.add(Number(pt));
      }
    }
    for (let pt = 30; pt <= 127; pt += 1) {
      if ((pt <= 63 || pt >= 96) && !used.has(pt)) {
        return pt;
      }
    }
    throw Error('unable to find a free payload type');
  };

  const addCodec = (sections, i, codec, fmtp) => {
    const pt = reservePayloadType(sections);
    const lines = sections[i].split('\r\n');
    lines[0] += ` ${pt}`;
    lines.splice(lines.length - 1, 0, `a=rtpmap:${pt} ${codec}`);
    if (fmtp !== '') {
      lines.splice(lines.length - 1, 0, `a=fmtp:${pt} ${fmtp}`);
    }
    lines.splice(lines.length - 1, 0, `a=rtcp-fb:${pt} transport-cc`);
    sections[i] = lines.join('\r\n');
  };

  const enableStereoOpus = (section) => {
    let opusPayloadFormat = '';
    const lines = section.split('\r\n');
    for (const line of lines) {
      const m = line.match(/^a=rtpmap:(\d+) opus\/48000\/2$/i);
      if (m !== null) {
        opusPayloadFormat = m[1];
        break;
      }
    }
    if (opusPayloadFormat === '') {
      return section;
    }
    return lines.map((line) => {
      if (line.startsWith(`a=fmtp:${opusPayloadFormat} `)) {
        let l = line;
        if (!l.includes('stereo')) l += ';stereo=1';
        if (!l.includes('sprop-stereo')) l += ';sprop-stereo=1';
        return l;
      }
      return line;
    }).join('\r\n');
  };

  const editOffer = (sdp, nonAdvertisedCodecs) => {
    const sections = splitSections(sdp);
    for (let i = 1; i < sections.length; i += 1) {
      if (sections[i].startsWith('m=audio')) {
        sections[i] = enableStereoOpus(sections[i]);
        if (nonAdvertisedCodecs.includes('pcma/8000/2')) {
          addCodec(sections, i, 'PCMU/8000/2', '');
          addCodec(sections, i, 'PCMA/8000/2', '');
        }
        if (nonAdvertisedCodecs.includes('multiopus/48000/6')) {
          for (let ch = 3; ch <= 8; ch += 1) {
            addCodec(sections, i, `multiopus/48000/${ch}`, multiOpusParams[ch]);
          }
        }
        if (nonAdvertisedCodecs.includes('L16/48000/2')) {
          addCodec(sections, i, 'L16/8000/2', '');
          addCodec(sections, i, 'L16/16000/2', '');
          addCodec(sections, i, 'L16/48000/2', '');
        }
        break;
      }
    }
    return sections.join('');
  };

  // Whether the browser receives a codec it does not offer: a receive-only
  // offer with the codec added, answered by a fixed answer for that codec.
  const supportsNonAdvertisedCodec = (codec, fmtp) => new Promise((resolve) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const mediaType = 'audio';
    let payloadType = '';
    pc.addTransceiver(mediaType, { direction: 'recvonly' });
    pc.createOffer()
      .then((offer) => {
        if (offer.sdp.includes(` ${codec}`)) {
          throw Error('already present');
        }
        const sections = splitSections(offer.sdp);
        payloadType = String(reservePayloadType(sections));
        addCodec(sections, 1, codec, fmtp);
        offer.sdp = sections.join('');
        return pc.setLocalDescription(offer);
      })
      .then(() => pc.setRemoteDescription(new RTCSessionDescription({
        type: 'answer',
        sdp: 'v=0\r\n'
          + 'o=- 6539324223450680508 0 IN IP4 0.0.0.0\r\n'
          + 's=-\r\n'
          + 't=0 0\r\n'
          + 'a=fingerprint:sha-256 0D:9F:78:15:42:B5:4B:E6:E2:94:3E:5B:37:78:E1:4B:54:59:A3:36:3A:E5:05:EB:27:EE:8F:D2:2D:41:29:25\r\n'
          + `m=${mediaType} 9 UDP/TLS/RTP/SAVPF ${payloadType}\r\n`
          + 'c=IN IP4 0.0.0.0\r\n'
          + 'a=ice-pwd:7c3bf4770007e7432ee4ea4d697db675\r\n'
          + 'a=ice-ufrag:29e036dc\r\n'
          + 'a=sendonly\r\n'
          + 'a=rtcp-mux\r\n'
          + `a=rtpmap:${payloadType} ${codec}\r\n`
          + ((fmtp !== undefined && fmtp !== '') ? `a=fmtp:${payloadType} ${fmtp}\r\n` : ''),
      })))
      .then(() => resolve(true))
      .catch(() => resolve(false))
      .finally(() => pc.close());
  });

  class RelaynoxWebRTCReader extends TrickleSession {
    constructor(conf) {
      super(conf, 'getting_codecs');
      this.nonAdvertisedCodecs = [];
      this.#getNonAdvertisedCodecs();
    }

    // Before the first session: a failure to probe the codecs ends the
    // reader.
    handleError(err) {
      if (this.state === 'getting_codecs') {
        this.state = 'failed';
        this.reportError(err);
      } else {
        super.handleError(err);
      }
    }

    #getNonAdvertisedCodecs() {
      Promise.all(probedCodecs.map(([codec, fmtp]) => supportsNonAdvertisedCodec(codec, fmtp)
        .then((ok) => (ok ? codec : false))))
        .then((c) => c.filter((e) => e !== false))
        .then((codecs) => {
          if (this.state !== 'getting_codecs') {
            throw Error('closed');
          }
          this.nonAdvertisedCodecs = codecs;
          this.state = 'running';
          this.start();
        })
        .catch((err) => this.handleError(err.toString()));
    }

    makeOffer() {
      const direction = 'recvonly';
      this.pc.addTransceiver('video', { direction });
      this.pc.addTransceiver('audio', { direction });
      // Lets the server's data channels arrive.
      this.pc.createDataChannel('');
      this.pc.ontrack = (evt) => {
        if (this.conf.onTrack !== undefined) this.conf.onTrack(evt);
      };
      this.pc.ondatachannel = (evt) => {
        if (this.conf.onDataChannel !== undefined) this.conf.onDataChannel(evt);
      };
      return this.pc.createOffer().then((offer) => {
        offer.sdp = editOffer(offer.sdp, this.nonAdvertisedCodecs);
        this.offerData = parseOffer(offer.sdp);
        return this.pc.setLocalDescription(offer).then(() => offer.sdp);
      });
    }

    statusError(status) {
      return (status === 404) ? 'stream not found' : super.statusError(status);
    }
  }

  window.RelaynoxWebRTCReader = RelaynoxWebRTCReader;
})();
