// Reads a path over WebTransport: subscribes its catalog, its first video
// track and its first sound track, decodes them with WebCodecs, draws the
// video on a canvas and plays the sound with Web Audio. Served after
// wire.js and session.js, inside one function scope; the class is a global
// of the page.
//
//   const reader = new RelaynoxMoQReader({ fingerprintUrl, url, user, pass, token, videoElement,
//                                          onError, onSubscribed, onAudioMuted });
//   reader.unmute();
const CATALOG_REQUEST_ID = 0;
const VIDEO_REQUEST_ID = 10;
const AUDIO_REQUEST_ID = 11;
const VIDEO_REORDER_LIMIT = 30;
const AUDIO_REORDER_LIMIT = 50;
const DECODE_QUEUE_LIMIT = 10;
const AUDIO_START_LATENCY = 0;
const AUDIO_MAX_LEAD = 0.5;
const VIDEO_CODECS = ['avc3', 'hev1', 'av01', 'vp09', 'vp8'];
const AUDIO_CODECS = ['opus', 'mp4a', 'flac', 'pcm'];

const isVideoCodec = (codec) => VIDEO_CODECS.some((p) => codec.startsWith(p));
const isAudioCodec = (codec) => AUDIO_CODECS.some((p) => codec.startsWith(p));

// A textured quad filling the canvas.
const VERTEX_SHADER = `#version 300 es
in vec2 pos;
out vec2 uv;
void main() {
  uv = vec2((pos.x + 1.0) / 2.0, (1.0 - pos.y) / 2.0);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;
const FRAGMENT_SHADER = `#version 300 es
precision mediump float;
in vec2 uv;
uniform sampler2D tex;
out vec4 color;
void main() {
  color = texture(tex, uv);
}`;

// Draws video frames on a canvas, with WebGL2 when the browser has it,
// else with a 2D context.
class FrameCanvas {
  constructor(parent) {
    this.canvas = document.createElement('canvas');
    this.canvas.style.width = '100%';
    this.canvas.style.height = '100%';
    this.canvas.style.objectFit = 'contain';
    this.canvas.style.display = 'block';
    parent.appendChild(this.canvas);
    this.gl = this.canvas.getContext('webgl2', { desynchronized: true, powerPreference: 'high-performance' });
    if (this.gl) {
      this.#setupGL();
    } else {
      this.ctx = this.canvas.getContext('2d', { desynchronized: true });
    }
  }

  #setupGL() {
    const gl = this.gl;
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.linkProgram(program);
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const pos = gl.getAttribLocation(program, 'pos');
    gl.enableVertexAttribArray(pos);
    gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  }

  draw(frame) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    if (this.gl) {
      const gl = this.gl;
      gl.viewport(0, 0, w, h);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    } else {
      this.ctx.drawImage(frame, 0, 0, w, h);
    }
  }

  close() {
    if (this.gl) this.gl.getExtension('WEBGL_lose_context')?.loseContext();
    this.canvas.remove();
  }
}

// Decodes one video track; H.264 and H.265 get their decoder record from
// the parameter sets found in the frames. A decoding error closes the
// decoder (a frame it was given refers to one it never got, such as a frame
// dropped from a full queue): a new one takes over from the next key frame.
class VideoTrack {
  constructor(codec, parent) {
    this.codec = codec;
    this.canvas = new FrameCanvas(parent);
    this.isH264 = codec.startsWith('avc3');
    this.isH265 = codec.startsWith('hev1');
    this.closed = false;
    this.#newDecoder();
  }

  #newDecoder() {
    this.decoder = new VideoDecoder({
      output: (frame) => {
        try {
          this.canvas.draw(frame);
        } finally {
          frame.close();
        }
      },
      error: (e) => {
        console.error('video decoder:', e);
        if (!this.closed) this.#newDecoder();
      },
    });
    this.parameterSets = null;
    if (!this.isH264 && !this.isH265 && this.config) this.decoder.configure(this.config);
  }

  async configure() {
    const config = { codec: this.codec, optimizeForLatency: true };
    const support = await VideoDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
    if (!support.supported) throw new Error(`the browser you are using does not support video codec ${this.codec}`);
    this.config = config;
    if (!this.isH264 && !this.isH265) this.decoder.configure(config);
  }

  // The record of the parameter sets in this frame, when they are new.
  #newDescription(payload) {
    const units = MoQWire.splitAVCC(payload);
    const sets = this.isH264
      ? MoQWire.findParameterSets(units, MoQWire.h264Type, [7, 8])
      : MoQWire.findParameterSets(units, MoQWire.h265Type, [32, 33, 34]);
    if (!sets) return null;
    if (this.parameterSets && sets.every((s, i) => MoQWire.equalBytes(s, this.parameterSets[i]))) return null;
    this.parameterSets = sets.map((s) => s.slice());
    return this.isH264 ? MoQWire.buildAvcC(...this.parameterSets) : MoQWire.buildHvcC(...this.parameterSets);
  }

  decode(payload) {
    if (this.decoder.decodeQueueSize >= DECODE_QUEUE_LIMIT) {
      console.warn('skipping video frame, decode queue is full');
      return;
    }
    if (this.isH264 || this.isH265) {
      const description = this.#newDescription(payload);
      if (description) {
        this.decoder.configure({ codec: this.codec, optimizeForLatency: true, description });
      }
      // Nothing to decode with until the first parameter sets.
      if (!this.parameterSets) return;
    }
    try {
      this.decoder.decode(
        new EncodedVideoChunk({ type: 'key', timestamp: Math.round(performance.now() * 1000), data: payload }),
      );
    } catch (e) {
      // A reader that joins between two key frames gets frames that the
      // decoder refuses until the next key frame: only this frame is lost.
      console.warn('skipping video frame:', e.message);
    }
  }

  close() {
    this.closed = true;
    if (this.decoder.state !== 'closed') this.decoder.close();
    this.canvas.close();
  }
}

// Decodes one sound track and schedules its buffers back to back.
class AudioTrack {
  constructor(track, onMuted) {
    this.context = new AudioContext({ latencyHint: 'interactive' });
    this.nextStart = null;
    this.decoder = new AudioDecoder({
      output: (data) => this.#play(data),
      error: (e) => console.error('audio decoder:', e),
    });
    this.config = {
      codec: track.codec,
      sampleRate: track.samplerate || 48000,
      numberOfChannels: track.channels || 2,
    };
    if (track.initData) this.config.description = MoQWire.fromBase64(track.initData);
    this.onMuted = onMuted;
    this.closed = false;
  }

  async configure() {
    const support = await AudioDecoder.isConfigSupported(this.config).catch(() => ({ supported: false }));
    if (!support.supported) throw new Error(`the browser you are using does not support audio codec ${this.config.codec}`);
    this.decoder.configure(this.config);
    // A context the browser would not start without a gesture stays
    // suspended until unmute; one it starts reports so.
    this.context.addEventListener('statechange', () => {
      if (!this.closed) this.onMuted(this.context.state === 'suspended');
    });
    this.onMuted(this.context.state === 'suspended');
  }

  #play(data) {
    try {
      if (this.context.state !== 'running') return;
      const buffer = this.context.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
      const plane = new Float32Array(data.numberOfFrames);
      for (let c = 0; c < data.numberOfChannels; c++) {
        data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
        buffer.copyToChannel(plane, c);
      }
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      const now = this.context.currentTime;
      if (this.nextStart === null || this.nextStart < now || this.nextStart > now + AUDIO_MAX_LEAD) {
        this.nextStart = now + AUDIO_START_LATENCY;
      }
      source.start(this.nextStart);
      this.nextStart += buffer.duration;
    } finally {
      data.close();
    }
  }

  decode(payload, group) {
    if (this.decoder.decodeQueueSize >= DECODE_QUEUE_LIMIT) {
      console.warn('skipping audio frame, decode queue is full');
      return;
    }
    this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: group, data: payload }));
  }

  unmute() {
    this.context.resume();
  }

  close() {
    this.closed = true;
    if (this.decoder.state !== 'closed') this.decoder.close();
    this.context.close().catch(() => {});
  }
}

class RelaynoxMoQReader {
  #conf;
  #restarter;
  #session = null;
  #video = null;
  #audio = null;

  constructor(conf) {
    this.#conf = conf;
    this.#restarter = new MoQSession.Restarter(
      (isCurrent, fail) => this.#run(isCurrent, fail),
      () => this.#cleanup(),
      conf.onError,
    );
  }

  unmute() {
    if (this.#audio) this.#audio.unmute();
    if (this.#conf.onAudioMuted) this.#conf.onAudioMuted(false);
  }

  async #run(isCurrent, fail) {
    const session = new MoQSession.Session(this.#conf, (text) => fail(new Error(text)));
    this.#session = session;
    await session.open();

    const catalogAnswer = await session.request(MoQWire.subscribeMessage(CATALOG_REQUEST_ID, 'catalog', session.auth));
    MoQSession.Session.check(catalogAnswer, MoQWire.MSG_SUBSCRIBE_OK, 'expected SUBSCRIBE_OK');
    const catalogStream = await session.nextUniStream();
    const catalog = JSON.parse(new TextDecoder().decode((await catalogStream.subGroup()).payload));

    let videoTrack = null;
    let audioTrack = null;
    for (const t of catalog.tracks || []) {
      const codec = t.codec || '';
      if (isVideoCodec(codec)) {
        videoTrack ??= t;
      } else if (isAudioCodec(codec)) {
        audioTrack ??= t;
      } else {
        throw new Error(`unsupported codec: ${codec}`);
      }
    }
    if (!isCurrent()) return;

    const reorderers = {};
    if (videoTrack) {
      const answer = await session.request(MoQWire.subscribeMessage(VIDEO_REQUEST_ID, videoTrack.name, session.auth));
      MoQSession.Session.check(answer, MoQWire.MSG_SUBSCRIBE_OK, 'expected SUBSCRIBE_OK');
      if (!isCurrent()) return;
      this.#video = new VideoTrack(videoTrack.codec, this.#conf.videoElement);
      await this.#video.configure();
      const video = this.#video;
      reorderers.video = new MoQWire.Reorderer(VIDEO_REORDER_LIMIT, (payload) => video.decode(payload), console.warn);
    }
    if (audioTrack) {
      const answer = await session.request(MoQWire.subscribeMessage(AUDIO_REQUEST_ID, audioTrack.name, session.auth));
      MoQSession.Session.check(answer, MoQWire.MSG_SUBSCRIBE_OK, 'expected SUBSCRIBE_OK');
      if (!isCurrent()) return;
      this.#audio = new AudioTrack(audioTrack, (muted) => this.#conf.onAudioMuted?.(muted));
      await this.#audio.configure();
      const audio = this.#audio;
      reorderers.audio = new MoQWire.Reorderer(
        AUDIO_REORDER_LIMIT,
        (payload, group) => audio.decode(payload, group),
        console.warn,
      );
    }
    if (!isCurrent()) return;
    this.#conf.onSubscribed?.(audioTrack !== null);

    // Every stream is read on its own: one that is slow to arrive holds
    // back no other.
    for (;;) {
      const r = await session.nextUniStream();
      if (!isCurrent()) return;
      r.subGroup().then((sg) => {
        if (!isCurrent()) return;
        const reorderer = sg.alias === VIDEO_REQUEST_ID ? reorderers.video : reorderers.audio;
        if (reorderer) reorderer.push(sg.group, sg.payload);
      }).catch(fail);
    }
  }

  #cleanup() {
    this.#session?.close();
    this.#session = null;
    this.#video?.close();
    this.#video = null;
    this.#audio?.close();
    this.#audio = null;
  }
}

globalThis.RelaynoxMoQReader = RelaynoxMoQReader;
