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
(() => {
  const retryPause = 2000;

  const authHeader = (conf) => {
    if (conf.user !== undefined && conf.user !== '') {
      return { Authorization: `Basic ${btoa(`${conf.user}:${conf.pass}`)}` };
    }
    if (conf.token !== undefined && conf.token !== '') {
      return { Authorization: `Bearer ${conf.token}` };
    }
    return {};
  };

  const unquoteCredential = (v) => JSON.parse(`"${v}"`);

  // The ICE servers of "Link" values as the server writes them.
  const linkToIceServers = (links) => ((links !== null) ? links.split(', ').map((link) => {
    const m = link.match(/^<(.+?)>; rel="ice-server"(; username="(.*?)"; credential="(.*?)"; credential-type="password")?/i);
    if (m === null) {
      return null;
    }
    const ret = { urls: [m[1]] };
    if (m[3] !== undefined) {
      ret.username = unquoteCredential(m[3]);
      ret.credential = unquoteCredential(m[4]);
      ret.credentialType = 'password';
    }
    return ret;
  }).filter((s) => s !== null) : []);

  // The offer's ICE credentials and media lines, for candidate fragments.
  const parseOffer = (sdp) => {
    const ret = { iceUfrag: '', icePwd: '', medias: [] };
    for (const line of sdp.split('\r\n')) {
      if (line.startsWith('m=')) {
        ret.medias.push(line.slice('m='.length));
      } else if (ret.iceUfrag === '' && line.startsWith('a=ice-ufrag:')) {
        ret.iceUfrag = line.slice('a=ice-ufrag:'.length);
      } else if (ret.icePwd === '' && line.startsWith('a=ice-pwd:')) {
        ret.icePwd = line.slice('a=ice-pwd:'.length);
      }
    }
    return ret;
  };

  // Candidates by media line index; the mid sent is always the index.
  const generateSdpFragment = (offer, candidates) => {
    const byMedia = {};
    for (const c of candidates) {
      const i = c.sdpMLineIndex;
      if (byMedia[i] === undefined) {
        byMedia[i] = [];
      }
      byMedia[i].push(c);
    }
    let frag = `a=ice-ufrag:${offer.iceUfrag}\r\na=ice-pwd:${offer.icePwd}\r\n`;
    offer.medias.forEach((media, i) => {
      if (byMedia[i] !== undefined) {
        frag += `m=${media}\r\na=mid:${i}\r\n`;
        for (const c of byMedia[i]) {
          frag += `a=${c.candidate}\r\n`;
        }
      }
    });
    return frag;
  };

  // The session head, then one text per media section, each ending with
  // CR LF; joined, they give the description again.
  const splitSections = (sdp) => {
    const parts = sdp.split('\r\nm=');
    return parts.map((p, i) => {
      const head = (i === 0) ? p : `m=${p}`;
      return (i < parts.length - 1) ? `${head}\r\n` : head;
    });
  };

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

  class RelaynoxWebRTCPublisher {
    constructor(conf) {
      this.conf = conf;
      this.state = 'running';
      this.restartTimeout = null;
      this.pc = null;
      this.offerData = null;
      this.sessionUrl = null;
      this.queuedCandidates = [];
      this.#start();
    }

    // Stops publishing; sends no DELETE.
    close() {
      this.state = 'closed';
      if (this.pc !== null) {
        this.pc.close();
      }
      if (this.restartTimeout !== null) {
        clearTimeout(this.restartTimeout);
      }
    }

    #handleError(err) {
      if (this.state !== 'running') {
        return;
      }
      if (this.pc !== null) {
        this.pc.close();
        this.pc = null;
      }
      this.offerData = null;
      if (this.sessionUrl !== null) {
        fetch(this.sessionUrl, { method: 'DELETE' }).catch(() => {});
        this.sessionUrl = null;
      }
      this.queuedCandidates = [];
      this.state = 'restarting';
      this.restartTimeout = window.setTimeout(() => {
        this.restartTimeout = null;
        this.state = 'running';
        this.#start();
      }, retryPause);
      if (this.conf.onError !== undefined) {
        this.conf.onError(`${err}, retrying in some seconds`);
      }
    }

    #checkRunning() {
      if (this.state !== 'running') {
        throw Error('closed');
      }
    }

    #start() {
      this.#requestICEServers()
        .then((iceServers) => this.#setupPeerConnection(iceServers))
        .then((offer) => this.#sendOffer(offer))
        .then((answer) => this.#setAnswer(answer))
        .catch((err) => this.#handleError(err.toString()));
    }

    #requestICEServers() {
      this.#checkRunning();
      return fetch(this.conf.url, { method: 'OPTIONS', headers: authHeader(this.conf) })
        .then((res) => linkToIceServers(res.headers.get('Link')));
    }

    #setupPeerConnection(iceServers) {
      this.#checkRunning();
      this.pc = new RTCPeerConnection({ iceServers, sdpSemantics: 'unified-plan' });
      this.pc.onicecandidate = (evt) => this.#onLocalCandidate(evt);
      this.pc.onconnectionstatechange = () => this.#onConnectionState();
      this.conf.stream.getTracks().forEach((track) => {
        this.pc.addTrack(track, this.conf.stream);
      });
      return this.pc.createOffer().then((offer) => {
        this.offerData = parseOffer(offer.sdp);
        return this.pc.setLocalDescription(offer).then(() => editOffer(offer.sdp, this.conf));
      });
    }

    #sendOffer(offer) {
      this.#checkRunning();
      const headers = { ...authHeader(this.conf), 'Content-Type': 'application/sdp' };
      return fetch(this.conf.url, { method: 'POST', headers, body: offer })
        .then((res) => {
          switch (res.status) {
            case 201:
              break;
            case 400:
              return res.json().then((e) => { throw Error(e.error); });
            default:
              throw Error(`bad status code ${res.status}`);
          }
          this.sessionUrl = new URL(res.headers.get('location'), this.conf.url).toString();
          return res.text();
        });
    }

    #setAnswer(answer) {
      this.#checkRunning();
      const sdp = editAnswer(answer, this.conf.videoBitrate);
      return this.pc.setRemoteDescription(new RTCSessionDescription({ type: 'answer', sdp }))
        .then(() => {
          this.#checkRunning();
          if (this.queuedCandidates.length !== 0) {
            this.#sendLocalCandidates(this.queuedCandidates);
            this.queuedCandidates = [];
          }
        });
    }

    #onLocalCandidate(evt) {
      if (this.state !== 'running') {
        return;
      }
      if (evt.candidate !== null) {
        if (this.sessionUrl === null) {
          this.queuedCandidates.push(evt.candidate);
        } else {
          this.#sendLocalCandidates([evt.candidate]);
        }
      }
    }

    #sendLocalCandidates(candidates) {
      fetch(this.sessionUrl, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': '*' },
        body: generateSdpFragment(this.offerData, candidates),
      })
        .then((res) => {
          switch (res.status) {
            case 204:
              break;
            case 404:
              throw Error('stream not found');
            default:
              throw Error(`bad status code ${res.status}`);
          }
        })
        .catch((err) => this.#handleError(err.toString()));
    }

    #onConnectionState() {
      if (this.state !== 'running') {
        return;
      }
      // "closed" can come without "failed", when the server ends the DTLS
      // session.
      if (this.pc.connectionState === 'failed' || this.pc.connectionState === 'closed') {
        this.#handleError('peer connection closed');
      } else if (this.pc.connectionState === 'connected') {
        if (this.conf.onConnected !== undefined) {
          this.conf.onConnected();
        }
      }
    }
  }

  window.RelaynoxWebRTCPublisher = RelaynoxWebRTCPublisher;
})();
