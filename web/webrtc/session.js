'use strict';

// What the WHIP client (publisher.js) and the WHEP client (reader.js) share:
// the authorization header, the ICE servers of the server's "Link" values,
// the offer's credentials and the trickle-ICE fragments, the sections of a
// description, and the session with the endpoint. The server embeds this
// file in front of each of the two, all inside one function scope, so each
// served script stays one file and nothing of this one leaks into the page.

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

// A session with a WHIP or WHEP endpoint (conf.url) that retries every
// retryPause on any failure: asks the endpoint for the ICE servers (OPTIONS),
// makes the peer connection, posts the offer, sets the answer and sends the
// local candidates as they come (PATCH, queued until the session's URL is
// known). A failure closes the peer connection, deletes the session on the
// server and starts again; conf.onError hears of it, conf.onConnected of each
// connection.
//
// A subclass gives makeOffer() (adds its tracks or transceivers to this.pc,
// sets this.offerData and the local description, and resolves to the offer
// to post) and may change answerSdp(answer) and statusError(status), the
// message of an unexpected answer to the offer.
class TrickleSession {
  constructor(conf, state) {
    this.conf = conf;
    this.state = state;
    this.restartTimeout = null;
    this.pc = null;
    this.offerData = null;
    this.sessionUrl = null;
    this.queuedCandidates = [];
  }

  // Stops the session; sends no DELETE.
  close() {
    this.state = 'closed';
    if (this.pc !== null) {
      this.pc.close();
    }
    if (this.restartTimeout !== null) {
      clearTimeout(this.restartTimeout);
    }
  }

  reportError(err) {
    if (this.conf.onError !== undefined) {
      this.conf.onError(err);
    }
  }

  handleError(err) {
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
      this.start();
    }, retryPause);
    this.reportError(`${err}, retrying in some seconds`);
  }

  checkRunning() {
    if (this.state !== 'running') {
      throw Error('closed');
    }
  }

  start() {
    this.requestICEServers()
      .then((iceServers) => this.setupPeerConnection(iceServers))
      .then((offer) => this.sendOffer(offer))
      .then((answer) => this.setAnswer(answer))
      .catch((err) => this.handleError(err.toString()));
  }

  requestICEServers() {
    this.checkRunning();
    return fetch(this.conf.url, { method: 'OPTIONS', headers: authHeader(this.conf) })
      .then((res) => linkToIceServers(res.headers.get('Link')));
  }

  setupPeerConnection(iceServers) {
    this.checkRunning();
    this.pc = new RTCPeerConnection({ iceServers, sdpSemantics: 'unified-plan' });
    this.pc.onicecandidate = (evt) => this.onLocalCandidate(evt);
    this.pc.onconnectionstatechange = () => this.onConnectionState();
    return this.makeOffer();
  }

  statusError(status) {
    return `bad status code ${status}`;
  }

  sendOffer(offer) {
    this.checkRunning();
    const headers = { ...authHeader(this.conf), 'Content-Type': 'application/sdp' };
    return fetch(this.conf.url, { method: 'POST', headers, body: offer })
      .then((res) => {
        if (res.status === 400) {
          return res.json().then((e) => { throw Error(e.error); });
        }
        if (res.status !== 201) {
          throw Error(this.statusError(res.status));
        }
        this.sessionUrl = new URL(res.headers.get('location'), this.conf.url).toString();
        return res.text();
      });
  }

  answerSdp(answer) {
    return answer;
  }

  setAnswer(answer) {
    this.checkRunning();
    const sdp = this.answerSdp(answer);
    return this.pc.setRemoteDescription(new RTCSessionDescription({ type: 'answer', sdp }))
      .then(() => {
        this.checkRunning();
        if (this.queuedCandidates.length !== 0) {
          this.sendLocalCandidates(this.queuedCandidates);
          this.queuedCandidates = [];
        }
      });
  }

  onLocalCandidate(evt) {
    if (this.state !== 'running') {
      return;
    }
    if (evt.candidate !== null) {
      if (this.sessionUrl === null) {
        this.queuedCandidates.push(evt.candidate);
      } else {
        this.sendLocalCandidates([evt.candidate]);
      }
    }
  }

  sendLocalCandidates(candidates) {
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
      .catch((err) => this.handleError(err.toString()));
  }

  onConnectionState() {
    if (this.state !== 'running') {
      return;
    }
    // "closed" can arrive before "failed" and without close() being called
    // at all: when the other peer ends the DTLS session (close_notify).
    if (this.pc.connectionState === 'failed' || this.pc.connectionState === 'closed') {
      this.handleError('peer connection closed');
    } else if (this.pc.connectionState === 'connected' && this.conf.onConnected !== undefined) {
      this.conf.onConnected();
    }
  }
}
