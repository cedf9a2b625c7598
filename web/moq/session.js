// The WebTransport session shared by the reader and the publisher scripts:
// the certificate fingerprint, the connection offering "moqt-19", the
// exchange of SETUP, requests on bidirectional streams and the queue of
// incoming unidirectional streams. Served after wire.js and before the
// script that uses it, inside one function scope.
const MoQSession = (() => {
  const PROTOCOL = 'moqt-19';

  const hexType = (type) => '0x' + type.toString(16);

  class Session {
    // conf: { fingerprintUrl, url, user, pass, token }; onClosed(text) is
    // called once when the connection ends on its own.
    constructor(conf, onClosed) {
      this.conf = conf;
      this.onClosed = onClosed;
      this.auth = MoQWire.authorizationValue(conf);
      this.wt = null;
      this.closed = false;
      this.incoming = [];
      this.waiters = [];
    }

    async open() {
      const headers = this.auth ? { Authorization: this.auth } : {};
      const res = await fetch(this.conf.fingerprintUrl, { headers, cache: 'no-store' });
      if (!res.ok) throw new Error(`failed to fetch the fingerprint: ${res.status} ${res.statusText}`);
      const hex = (await res.text()).trim();
      if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('invalid fingerprint');
      const value = new Uint8Array(hex.match(/../g).map((h) => parseInt(h, 16)));
      const wt = new WebTransport(this.conf.url, {
        serverCertificateHashes: [{ algorithm: 'sha-256', value }],
        protocols: [PROTOCOL],
      });
      this.wt = wt;
      wt.closed.then(
        () => this.#ended(),
        () => this.#ended(),
      );
      await wt.ready;
      this.#acceptUniStreams();

      const out = await wt.createUnidirectionalStream();
      const writer = out.getWriter();
      await writer.write(MoQWire.setupMessage());
      writer.close().catch(() => {});
      const r = await this.nextUniStream();
      const setup = await r.message();
      if (setup.type !== MoQWire.MSG_SETUP) throw new Error(`unexpected setup type ${hexType(setup.type)}`);
      r.cancel();
    }

    // Every incoming unidirectional stream, in arrival order, handed to the
    // first waiter or queued.
    async #acceptUniStreams() {
      const reader = this.wt.incomingUnidirectionalStreams.getReader();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          const r = new MoQWire.StreamReader(value.getReader());
          if (this.closed) {
            r.cancel();
          } else if (this.waiters.length) {
            this.waiters.shift().resolve(r);
          } else {
            this.incoming.push(r);
          }
        }
      } catch {
        // The session ended: #ended reports it.
      }
    }

    nextUniStream() {
      if (this.closed) return Promise.reject(new Error('restarting'));
      if (this.incoming.length) return Promise.resolve(this.incoming.shift());
      return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
    }

    // Writes a request on a bidirectional stream of its own and reads the
    // answer. The stream stays open: the request lasts as long as it.
    async request(bytes) {
      const bs = await this.wt.createBidirectionalStream();
      const writer = bs.writable.getWriter();
      await writer.write(bytes);
      const r = new MoQWire.StreamReader(bs.readable.getReader());
      return r.message();
    }

    // The answer must be `expected`; REQUEST_ERROR fails with its reason.
    static check(answer, expected, describe) {
      if (answer.type === MoQWire.MSG_REQUEST_ERROR) throw new Error(MoQWire.requestErrorReason(answer.payload));
      if (answer.type !== expected) throw new Error(`${describe}, got ${hexType(answer.type)}`);
    }

    // Sends bytes on a new unidirectional stream and closes it.
    async sendUni(bytes) {
      const s = await this.wt.createUnidirectionalStream();
      const writer = s.getWriter();
      const written = writer.write(bytes);
      const closed = writer.close();
      await written;
      await closed;
    }

    #ended() {
      const first = !this.closed;
      this.close();
      if (first) this.onClosed('connection closed');
    }

    close() {
      if (this.closed) return;
      this.closed = true;
      for (const w of this.waiters) w.reject(new Error('restarting'));
      this.waiters = [];
      for (const r of this.incoming) r.cancel();
      this.incoming = [];
      if (this.wt) {
        try {
          this.wt.close();
        } catch {
          // Already closed.
        }
      }
    }
  }

  // Runs a script's sessions one after the other: a failure closes what the
  // run opened, reports the error's text followed by ", retrying in some
  // seconds" and starts again after RETRY_PAUSE ms.
  class Restarter {
    static RETRY_PAUSE = 2000;

    // run(isCurrent) starts one run and returns a promise that fails when
    // the run fails; cleanup() closes what it opened.
    constructor(run, cleanup, onError) {
      this.run = run;
      this.cleanup = cleanup;
      this.onError = onError;
      this.state = 'running';
      this.generation = 0;
      this.timer = null;
      this.start();
    }

    start() {
      this.state = 'running';
      const gen = ++this.generation;
      const isCurrent = () => gen === this.generation && this.state === 'running';
      Promise.resolve()
        .then(() => this.run(isCurrent, (err) => this.fail(gen, err)))
        .catch((err) => this.fail(gen, err));
    }

    fail(gen, err) {
      if (gen !== this.generation || this.state !== 'running') return;
      this.state = 'restarting';
      this.cleanup();
      const text = err instanceof Error ? err.message : String(err);
      console.error(text);
      if (this.onError) this.onError(`${text}, retrying in some seconds`);
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.state === 'restarting') this.start();
      }, Restarter.RETRY_PAUSE);
    }

    close() {
      if (this.state === 'closed') return;
      const wasRunning = this.state === 'running';
      this.state = 'closed';
      if (this.timer) clearTimeout(this.timer);
      if (wasRunning) this.cleanup();
    }
  }

  return { Session, Restarter };
})();
