'use strict';

// A WHIP client for browsers: publishes the tracks of a captured stream to
// a path of the server (or of any server that speaks WHIP with trickle
// ICE) and retries every 2 s on any failure.
//
//   const publisher = new RelaynoxWebRTCPublisher({
//     url: new URL('whip', window.location.href) + window.location.search,
//     stream, videoCodec: 'h264/90000', audioCodec: 'opus/48000',
//     videoBitrate: 10000, audioBitrate: 32, audioVoice: true,
//     user: '', pass: '', token: '',
//     onError: (err) => { ... },
//     onConnected: () => { ... },
//   });
//   publisher.close();
//
// Served after session.js (the session with the endpoint, the retries and
// the SDP helpers), inside one function scope.
(() => {
  // Keeps, in a section, only the payload types whose "a=rtpmap:" line
  // holds the codec, with their format and feedback lines.
  const keepCodec = (section, codec) => {
    const lines = section.split('\r\n');
    const kept = new Set();
    for (const line of lines) {
      const m = line.match(/^a=rtpmap:(\d+) (.*)$/);
      if (m !== null && m[2].toLowerCase().includes(codec)) {
        kept.add(m[1]);
      }
    }
    return lines.filter((line) => {
      const m = line.match(/^a=(rtpmap|fmtp|rtcp-fb):(\d+)[ :]/);
      return m === null || kept.has(m[2]);
    }).map((line) => {
      if (!line.startsWith('m=')) {
        return line;
      }
      const parts = line.split(' ');
      return [...parts.slice(0, 3), ...parts.slice(3).filter((pt) => kept.has(pt))].join(' ');
    }).join('\r\n');
  };

  const setOpusParams = (section, voice, bitrate) => {
    let opusPayloadFormat = '';
    const lines = section.split('\r\n');
    for (const line of lines) {
      const m = line.match(/^a=rtpmap:(\d+) opus\/48000/i);
      if (m !== null) {
        opusPayloadFormat = m[1];
        break;
      }
    }
    if (opusPayloadFormat === '') {
      return section;
    }
    const params = voice
      ? `minptime=10;useinbandfec=1;maxaveragebitrate=${bitrate * 1024}`
      : `maxplaybackrate=48000;stereo=1;sprop-stereo=1;maxaveragebitrate=${bitrate * 1024}`;
    return lines.map((line) => (line.startsWith(`a=fmtp:${opusPayloadFormat} `)
      ? `a=fmtp:${opusPayloadFormat} ${params}` : line)).join('\r\n');
  };

  const editOffer = (sdp, conf) => splitSections(sdp).map((section) => {
    if (section.startsWith('m=video')) {
      return keepCodec(section, conf.videoCodec);
    }
    if (section.startsWith('m=audio')) {
      return setOpusParams(keepCodec(section, conf.audioCodec), conf.audioVoice, conf.audioBitrate);
    }
    return section;
  }).join('');

  // A bitrate line after the first connection line of every video section.
  const editAnswer = (sdp, videoBitrate) => splitSections(sdp).map((section) => {
    if (!section.startsWith('m=video')) {
      return section;
    }
    const lines = section.split('\r\n');
    const c = lines.findIndex((line) => line.startsWith('c='));
    if (c >= 0) {
      lines.splice(c + 1, 0, `b=TIAS:${videoBitrate * 1024}`);
    }
    return lines.join('\r\n');
  }).join('');

  class RelaynoxWebRTCPublisher extends TrickleSession {
    constructor(conf) {
      super(conf, 'running');
      this.start();
    }

    makeOffer() {
      this.conf.stream.getTracks().forEach((track) => {
        this.pc.addTrack(track, this.conf.stream);
      });
      return this.pc.createOffer().then((offer) => {
        this.offerData = parseOffer(offer.sdp);
        return this.pc.setLocalDescription(offer).then(() => editOffer(offer.sdp, this.conf));
      });
    }

    answerSdp(answer) {
      return editAnswer(answer, this.conf.videoBitrate);
    }
  }

  window.RelaynoxWebRTCPublisher = RelaynoxWebRTCPublisher;
})();
