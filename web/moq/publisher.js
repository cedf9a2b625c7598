// Publishes a captured media stream to a path over WebTransport: declares
// its catalog, publishes each track, encodes video and sound with WebCodecs
// and sends every chunk as one subgroup on a stream of its own. Served
// after wire.js and session.js, inside one function scope; the class is a
// global of the page. The phone-camera pages of the dashboard drive it with
// a token instead of a user and password.
//
//   const publisher = new RelaynoxMoQPublisher({ fingerprintUrl, url, user, pass, token, stream,
//     videoCodec, videoBitrate, videoFramerate, videoKeyframeInterval, videoWidth, videoHeight,
//     audioCodec, audioBitrate, onError, onConnected });
//   publisher.close();
const VIDEO_CLOCK_RATE = 90000;
const DEFAULT_AUDIO_BITRATE = 128;
const DEFAULT_SAMPLE_RATE = 48000;
const DEFAULT_CHANNELS = 1;
// Frames waiting in an encoder beyond which the camera's frames are
// dropped, so that a slow encoder never holds an ever longer backlog.
const ENCODE_QUEUE_LIMIT = 3;

const toBytes = (buf) =>
  ArrayBuffer.isView(buf) ? new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength) : new Uint8Array(buf);

const concatBytes = (a, b) => {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
};

// Reads the frames (or sound data) of a track until cancelled.
async function pump(track, onData) {
  const processor = new MediaStreamTrackProcessor({ track });
  const reader = processor.readable.getReader();
  const stop = () => reader.cancel().catch(() => {});
  const done = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      onData(value);
    }
  })();
  return { stop, done };
}

class RelaynoxMoQPublisher {
  #conf;
  #restarter;
  #session = null;
  #closers = [];

  constructor(conf) {
    this.#conf = conf;
    this.#restarter = new MoQSession.Restarter(
      (isCurrent, fail) => this.#run(isCurrent, fail),
      () => this.#cleanup(),
      conf.onError,
    );
  }

  close() {
    this.#restarter.close();
  }

  // The catalog and, for each of its tracks, what feeds it.
  #catalog() {
    const stream = this.#conf.stream;
    const tracks = [];
    const sources = [];
    const video = stream.getVideoTracks()[0];
    if (video) {
      tracks.push({
        name: String(tracks.length),
        packaging: 'loc',
        isLive: true,
        codec: this.#conf.videoCodec,
        clockrate: VIDEO_CLOCK_RATE,
      });
      sources.push({ kind: 'video', track: video });
    }
    const audio = stream.getAudioTracks()[0];
    if (audio) {
      const settings = audio.getSettings();
      const sampleRate = settings.sampleRate || DEFAULT_SAMPLE_RATE;
      const channels = settings.channelCount || DEFAULT_CHANNELS;
      tracks.push({
        name: String(tracks.length),
        packaging: 'loc',
        isLive: true,
        codec: this.#conf.audioCodec,
        samplerate: sampleRate,
        channels,
        clockrate: sampleRate,
      });
      sources.push({ kind: 'audio', track: audio, sampleRate, channels });
    }
    return { catalog: { version: 1, tracks }, sources };
  }

  async #run(isCurrent, fail) {
    const session = new MoQSession.Session(this.#conf, (text) => fail(new Error(text)));
    this.#session = session;
    await session.open();

    const { catalog, sources } = this.#catalog();
    const expected = 'expected REQUEST_OK (0x7)';
    const [catalogAnswer] = await Promise.all([
      session.request(MoQWire.publishMessage(0, 'catalog', 0, session.auth)),
      session.sendUni(MoQWire.catalogSubGroup(0, JSON.stringify(catalog))),
    ]);
    MoQSession.Session.check(catalogAnswer, MoQWire.MSG_REQUEST_OK, expected);
    for (let i = 0; i < catalog.tracks.length; i++) {
      const answer = await session.request(MoQWire.publishMessage(2 * (i + 1), catalog.tracks[i].name, i + 1, session.auth));
      MoQSession.Session.check(answer, MoQWire.MSG_REQUEST_OK, expected);
    }
    if (!isCurrent()) return;
    this.#conf.onConnected?.();

    // Streams are opened one after the other, so that they leave in group
    // order; each is written and closed without waiting for the next.
    let opening = Promise.resolve();
    const send = (bytes) => {
      opening = opening
        .then(() => session.wt.createUnidirectionalStream())
        .then((s) => {
          const writer = s.getWriter();
          writer.write(bytes).catch(() => {});
          writer.close().catch(() => {});
        })
        .catch(fail);
    };

    for (let i = 0; i < sources.length; i++) {
      const alias = i + 1;
      const source = sources[i];
      if (source.kind === 'video') {
        await this.#startVideo(source.track, alias, send, isCurrent);
      } else {
        await this.#startAudio(source, alias, send, isCurrent);
      }
    }
  }

  async #startVideo(original, alias, send, isCurrent) {
    const conf = this.#conf;
    const codec = conf.videoCodec;
    const isH264 = codec.startsWith('avc3');
    const isH265 = codec.startsWith('hev1');
    let parameterSets = null;
    let group = 0;
    const timeline = MoQWire.trackTimeline(() => performance.now());
    const encoder = new VideoEncoder({
      output: (chunk, meta) => {
        if (!isCurrent()) return;
        const description = meta?.decoderConfig?.description;
        if (description && (isH264 || isH265)) {
          const rec = toBytes(description);
          parameterSets = (isH264 ? MoQWire.parameterSetsOfAvcC(rec) : MoQWire.parameterSetsOfHvcC(rec)) || parameterSets;
        }
        let payload = new Uint8Array(chunk.byteLength);
        chunk.copyTo(payload);
        if (chunk.type === 'key' && parameterSets) {
          // The parameter sets go in front of every key frame, unless the
          // encoder put them there already.
          const typeOf = isH264 ? MoQWire.h264Type : MoQWire.h265Type;
          const first = typeOf(parameterSets[0]);
          if (!MoQWire.splitAVCC(payload).some((u) => u.length && typeOf(u) === first)) {
            payload = concatBytes(MoQWire.joinAVCC(parameterSets), payload);
          }
        }
        send(MoQWire.mediaSubGroup(alias, group++, MoQWire.scaleTimestamp(timeline.time(chunk.timestamp), VIDEO_CLOCK_RATE), payload));
      },
      error: (e) => console.error('video encoder:', e),
    });
    const config = {
      codec,
      width: Number(conf.videoWidth),
      height: Number(conf.videoHeight),
      bitrate: Number(conf.videoBitrate) * 1000,
      framerate: Number(conf.videoFramerate),
      latencyMode: 'realtime',
    };
    if (isH264) config.avc = { format: 'avc' };
    if (isH265) config.hevc = { format: 'hevc' };
    encoder.configure(config);

    const interval = Math.max(1, Number(conf.videoKeyframeInterval) || 1);
    let count = 0;
    // A clone of its own, stopped with the run: the captured track itself
    // stays for the next run.
    const track = original.clone();
    const reading = await pump(track, (frame) => {
      try {
        timeline.capture(frame.timestamp);
        if (encoder.state !== 'configured' || encoder.encodeQueueSize >= ENCODE_QUEUE_LIMIT) return;
        encoder.encode(frame, { keyFrame: count % interval === 0 });
        count++;
      } finally {
        frame.close();
      }
    });
    this.#closers.push(() => {
      reading.stop();
      track.stop();
      if (encoder.state !== 'closed') encoder.close();
    });
  }

  async #startAudio(source, alias, send, isCurrent) {
    let group = 0;
    const timeline = MoQWire.trackTimeline(() => performance.now());
    const encoder = new AudioEncoder({
      output: (chunk) => {
        if (!isCurrent()) return;
        const payload = new Uint8Array(chunk.byteLength);
        chunk.copyTo(payload);
        send(MoQWire.mediaSubGroup(alias, group++, MoQWire.scaleTimestamp(timeline.time(chunk.timestamp), source.sampleRate), payload));
      },
      error: (e) => console.error('audio encoder:', e),
    });
    encoder.configure({
      codec: this.#conf.audioCodec,
      sampleRate: source.sampleRate,
      numberOfChannels: source.channels,
      bitrate: Number(this.#conf.audioBitrate || DEFAULT_AUDIO_BITRATE) * 1000,
    });
    const track = source.track.clone();
    const reading = await pump(track, (data) => {
      try {
        timeline.capture(data.timestamp);
        if (encoder.state === 'configured') encoder.encode(data);
      } finally {
        data.close();
      }
    });
    this.#closers.push(() => {
      reading.stop();
      track.stop();
      if (encoder.state !== 'closed') encoder.close();
    });
  }

  #cleanup() {
    for (const close of this.#closers) {
      try {
        close();
      } catch (e) {
        console.error(e);
      }
    }
    this.#closers = [];
    this.#session?.close();
    this.#session = null;
  }
}

globalThis.RelaynoxMoQPublisher = RelaynoxMoQPublisher;
