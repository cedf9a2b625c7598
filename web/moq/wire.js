// The pure parts of the Media over QUIC page scripts: integers, control
// messages, subgroups, the reorderer, the decoder records of H.264 and H.265
// and the timestamp scaling. Nothing here touches the network or the page.
//
// The server embeds this file in front of reader.js and of publisher.js, all
// three inside one function scope, so each served script stays one file
// and nothing of this one leaks into the page. `node --test` loads it as a
// CommonJS module (wire_test.js).
const MoQWire = (() => {
  const SUBGROUP_TYPE_MASK = 0x90;
  const SUBGROUP_TYPE_BITS = 0x10;
  // The largest object payload a subgroup may announce.
  const MAX_PAYLOAD = 10485760;

  const MSG_SETUP = 0x2f00;
  const MSG_SUBSCRIBE = 0x03;
  const MSG_SUBSCRIBE_OK = 0x04;
  const MSG_REQUEST_ERROR = 0x05;
  const MSG_REQUEST_OK = 0x07;
  const MSG_PUBLISH = 0x1d;

  const PARAM_AUTHORIZATION_TOKEN = 3;
  const TOKEN_ALIAS_USE_VALUE = 3;
  const PROPERTY_TIMESTAMP = 6;
  const STATUS_END_OF_GROUP = 3;

  const NAMESPACE = ['stream'];

  const utf8 = new TextEncoder();
  const fromUtf8 = new TextDecoder();

  // ---- integers ----

  // Bits of value held by each length of the variable-length integer
  // (lengths 1 to 8; 9 bytes hold the whole 64 bits).
  const VARINT_BITS = [7n, 14n, 21n, 28n, 35n, 42n, 49n, 56n];
  const VARINT_PREFIX = [0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff];

  // The shortest form of an unsigned 64-bit value (a Number or a BigInt; a
  // negative one is taken as its 64-bit pattern).
  function encodeVarint(value) {
    const v = BigInt.asUintN(64, BigInt(value));
    let len = 9;
    for (let i = 0; i < VARINT_BITS.length; i++) {
      if (v < 1n << VARINT_BITS[i]) {
        len = i + 1;
        break;
      }
    }
    const out = new Uint8Array(len);
    let rest = v;
    for (let i = len - 1; i >= 1; i--) {
      out[i] = Number(rest & 0xffn);
      rest >>= 8n;
    }
    out[0] = len >= 8 ? VARINT_PREFIX[len - 1] : VARINT_PREFIX[len - 1] | Number(rest);
    return out;
  }

  // The length of a variable-length integer from its first byte: one more
  // than its leading one bits.
  function varintLength(first) {
    let ones = 0;
    while (ones < 8 && first & (0x80 >> ones)) ones++;
    return ones + 1;
  }

  // The value of the first byte's own bits and the remaining bytes; a
  // Number, exact below 2^53.
  function varintValue(bytes, off, len) {
    let v = len >= 8 ? 0 : bytes[off] & (0xff >> len);
    for (let i = 1; i < len; i++) v = v * 256 + bytes[off + i];
    return v;
  }

  // Decodes from bytes at off: { value, size }.
  function decodeVarint(bytes, off = 0) {
    if (off >= bytes.length) throw new Error('not enough bytes');
    const len = varintLength(bytes[off]);
    if (off + len > bytes.length) throw new Error('not enough bytes');
    return { value: varintValue(bytes, off, len), size: len };
  }

  // ---- building ----

  // Byte parts joined once at the end.
  class Builder {
    constructor() {
      this.parts = [];
      this.size = 0;
    }

    bytes(b) {
      this.parts.push(b);
      this.size += b.length;
      return this;
    }

    varint(v) {
      return this.bytes(encodeVarint(v));
    }

    // A length varint, then the bytes (a string is taken as UTF-8).
    lengthPrefixed(b) {
      const bytes = typeof b === 'string' ? utf8.encode(b) : b;
      return this.varint(bytes.length).bytes(bytes);
    }

    namespace(parts) {
      this.varint(parts.length);
      for (const p of parts) this.lengthPrefixed(p);
      return this;
    }

    finish() {
      const out = new Uint8Array(this.size);
      let off = 0;
      for (const p of this.parts) {
        out.set(p, off);
        off += p.length;
      }
      return out;
    }
  }

  // A framed control message: type, 16-bit length, payload.
  function message(type, payload) {
    const len = new Uint8Array([payload.length >> 8, payload.length & 0xff]);
    return new Builder().varint(type).bytes(len).bytes(payload).finish();
  }

  function base64(bytes) {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }

  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The value that goes both into the fingerprint request's
  // "Authorization" header and into the authorization token: "Basic " and
  // base64 of user:pass, "Bearer " and the token, or '' without credentials.
  function authorizationValue({ user, pass, token }) {
    if (user) return 'Basic ' + base64(utf8.encode(`${user}:${pass || ''}`));
    if (token) return 'Bearer ' + token;
    return '';
  }

  // A parameter count and list: one authorization token, or none.
  function authParameters(b, auth) {
    if (!auth) return b.varint(0);
    const value = utf8.encode(auth);
    const body = new Builder().varint(TOKEN_ALIAS_USE_VALUE).varint(0).bytes(value).finish();
    return b.varint(1).varint(PARAM_AUTHORIZATION_TOKEN).lengthPrefixed(body);
  }

  // SETUP without options.
  function setupMessage() {
    return message(MSG_SETUP, new Uint8Array(0));
  }

  function subscribeMessage(requestId, trackName, auth) {
    const b = new Builder().varint(requestId).namespace(NAMESPACE).lengthPrefixed(trackName);
    return message(MSG_SUBSCRIBE, authParameters(b, auth).finish());
  }

  function publishMessage(requestId, trackName, trackAlias, auth) {
    const b = new Builder().varint(requestId).namespace(NAMESPACE).lengthPrefixed(trackName).varint(trackAlias);
    return message(MSG_PUBLISH, authParameters(b, auth).finish());
  }

  // The reason of a REQUEST_ERROR payload.
  function requestErrorReason(payload) {
    let off = decodeVarint(payload).size; // code
    off += decodeVarint(payload, off).size; // retry interval
    const len = decodeVarint(payload, off);
    off += len.size;
    if (off + len.value > payload.length) throw new Error('not enough bytes');
    return fromUtf8.decode(payload.subarray(off, off + len.value));
  }

  // Media time in microseconds to units of a clock, rounded.
  function scaleTimestamp(microseconds, clockRate) {
    return Math.round((microseconds * clockRate) / 1e6);
  }

  // The timeline of one captured track among others. Browsers time each
  // track by a capture clock of its own (Chromium counts camera frames from
  // the machine's start and sound from the page's), so a track is anchored,
  // at its first frame, to a clock all tracks share (`now`, milliseconds),
  // and keeps its own spacing from there: the tracks of one capture then
  // start together, near 0. `capture` takes every frame before it is
  // encoded (the first anchors); `time` gives a frame's or chunk's time on
  // the shared timeline, in microseconds.
  function trackTimeline(now) {
    let offset = null;
    return {
      capture(microseconds) {
        if (offset === null) offset = Math.round(now() * 1000) - microseconds;
      },
      time(microseconds) {
        return microseconds + (offset ?? 0);
      },
    };
  }

  // The catalog as one subgroup: type 0x30, group 0, the JSON, the end
  // object.
  function catalogSubGroup(alias, json) {
    return new Builder()
      .bytes(Uint8Array.of(0x30))
      .varint(alias)
      .varint(0)
      .varint(0)
      .lengthPrefixed(json)
      .bytes(Uint8Array.of(0, 0, STATUS_END_OF_GROUP))
      .finish();
  }

  // One media object as a subgroup: type 0x31, the timestamp property (in
  // clock units), the payload, the end object with an empty property
  // block.
  function mediaSubGroup(alias, group, timestamp, payload) {
    const props = new Builder().varint(PROPERTY_TIMESTAMP).varint(timestamp).finish();
    return new Builder()
      .bytes(Uint8Array.of(0x31))
      .varint(alias)
      .varint(group)
      .varint(0)
      .lengthPrefixed(props)
      .lengthPrefixed(payload)
      .bytes(Uint8Array.of(0, 0, 0, STATUS_END_OF_GROUP))
      .finish();
  }

  // ---- reading streams ----

  // Exact reads over a ReadableStream reader of byte chunks.
  class StreamReader {
    constructor(reader) {
      this.reader = reader;
      this.chunk = new Uint8Array(0);
      this.pos = 0;
    }

    async more() {
      const { value, done } = await this.reader.read();
      if (done) throw new Error('stream ended');
      this.chunk = value instanceof Uint8Array ? value : new Uint8Array(value);
      this.pos = 0;
    }

    async byte() {
      while (this.pos >= this.chunk.length) await this.more();
      return this.chunk[this.pos++];
    }

    // n bytes: a view of the chunk when it holds them all, else a copy.
    async exact(n) {
      if (this.chunk.length - this.pos >= n) {
        const out = this.chunk.subarray(this.pos, this.pos + n);
        this.pos += n;
        return out;
      }
      const out = new Uint8Array(n);
      let got = 0;
      while (got < n) {
        if (this.pos >= this.chunk.length) await this.more();
        const take = Math.min(n - got, this.chunk.length - this.pos);
        out.set(this.chunk.subarray(this.pos, this.pos + take), got);
        this.pos += take;
        got += take;
      }
      return out;
    }

    async skip(n) {
      while (n > 0) {
        if (this.pos >= this.chunk.length) await this.more();
        const take = Math.min(n, this.chunk.length - this.pos);
        this.pos += take;
        n -= take;
      }
    }

    async varint() {
      const first = await this.byte();
      const len = varintLength(first);
      if (len === 1) return first;
      const rest = await this.exact(len - 1);
      const all = new Uint8Array(len);
      all[0] = first;
      all.set(rest, 1);
      return varintValue(all, 0, len);
    }

    // One framed control message: { type, payload }.
    async message() {
      const type = await this.varint();
      const len = await this.exact(2);
      const payload = await this.exact((len[0] << 8) | len[1]);
      return { type, payload };
    }

    // One subgroup of one object: { type, alias, group, payload }. A
    // property block is skipped.
    async subGroup() {
      const type = await this.byte();
      if ((type & SUBGROUP_TYPE_MASK) !== SUBGROUP_TYPE_BITS) throw new Error('not a subgroup stream');
      const hasProperties = (type & 0x01) !== 0;
      const alias = await this.varint();
      const group = await this.varint();
      const object = async () => {
        await this.varint(); // object id delta
        if (hasProperties) await this.skip(await this.varint());
        return this.varint();
      };
      const len = await object();
      if (len === 0) throw new Error('first object has zero length');
      if (len > MAX_PAYLOAD) throw new Error(`payload too large: ${len}`);
      const payload = await this.exact(len);
      if ((await object()) !== 0) throw new Error('end chunk has non-zero length');
      return { type, alias, group, payload };
    }

    cancel() {
      this.reader.cancel().catch(() => {});
    }
  }

  // ---- reordering ----

  // Puts the subgroups of one track back in group order. Groups at or
  // below the last one delivered are dropped; a gap is waited for until
  // more than `limit` subgroups are pending, and then given up.
  class Reorderer {
    constructor(limit, deliver, log = () => {}) {
      this.limit = limit;
      this.deliver = deliver;
      this.log = log;
      this.current = null;
      this.pending = new Map();
    }

    push(group, payload) {
      if (this.current === null) {
        this.current = group;
        this.deliver(payload, group);
        return;
      }
      if (group <= this.current || this.pending.has(group)) {
        this.log('skipping out-of-order subgroup');
        return;
      }
      if (group === this.current + 1 && this.pending.size === 0) {
        this.current = group;
        this.deliver(payload, group);
        return;
      }
      this.pending.set(group, payload);
      let upTo = 0;
      for (const g of this.pending.keys()) if (g <= group) upTo++;
      const filled = upTo === group - this.current;
      if (!filled) {
        if (this.pending.size <= this.limit) return;
        this.log('too many reordered subgroups, flushing');
      }
      const due = [...this.pending.keys()].filter((g) => g <= group).sort((a, b) => a - b);
      for (const g of due) {
        const p = this.pending.get(g);
        this.pending.delete(g);
        this.deliver(p, g);
      }
      this.current = group;
      while (this.pending.has(this.current + 1)) {
        this.current++;
        const p = this.pending.get(this.current);
        this.pending.delete(this.current);
        this.deliver(p, this.current);
      }
    }
  }

  // ---- codec records ----

  // The NAL units of an access unit with 4-byte big-endian lengths.
  function splitAVCC(payload) {
    const units = [];
    let off = 0;
    while (off + 4 <= payload.length) {
      const len = ((payload[off] << 24) | (payload[off + 1] << 16) | (payload[off + 2] << 8) | payload[off + 3]) >>> 0;
      off += 4;
      if (len > payload.length - off) break;
      units.push(payload.subarray(off, off + len));
      off += len;
    }
    return units;
  }

  // The NAL units joined with 4-byte big-endian lengths.
  function joinAVCC(units) {
    const b = new Builder();
    for (const u of units) {
      const n = u.length;
      b.bytes(Uint8Array.of(n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)).bytes(u);
    }
    return b.finish();
  }

  const h264Type = (nalu) => nalu[0] & 0x1f;
  const h265Type = (nalu) => (nalu[0] >> 1) & 0x3f;

  // The first NAL unit of each wanted type ({ type: nalu }), or null when one
  // is missing.
  function findParameterSets(units, typeOf, wanted) {
    const found = {};
    for (const u of units) {
      if (u.length === 0) continue;
      const t = typeOf(u);
      if (wanted.includes(t) && !(t in found)) found[t] = u;
    }
    return wanted.every((t) => t in found) ? wanted.map((t) => found[t]) : null;
  }

  const u16 = (n) => Uint8Array.of(n >> 8, n & 0xff);

  // AVCDecoderConfigurationRecord of one SPS and one PPS, 4-byte lengths.
  function buildAvcC(sps, pps) {
    return new Builder()
      .bytes(Uint8Array.of(1, sps[1], sps[2], sps[3], 0xff, 0xe1))
      .bytes(u16(sps.length))
      .bytes(sps)
      .bytes(Uint8Array.of(1))
      .bytes(u16(pps.length))
      .bytes(pps)
      .finish();
  }

  // HEVCDecoderConfigurationRecord of one VPS, SPS and PPS: the profile,
  // compatibility, constraint and level bytes of the SPS, 4:2:0, 8 bits,
  // 4-byte lengths.
  function buildHvcC(vps, sps, pps) {
    const temporalLayers = ((sps[2] >> 1) & 0x07) + 1;
    const nested = sps[2] & 0x01;
    const b = new Builder()
      .bytes(Uint8Array.of(1))
      .bytes(sps.subarray(3, 15))
      .bytes(Uint8Array.of(0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00, 0x00))
      .bytes(Uint8Array.of((temporalLayers << 3) | (nested << 2) | 0x03, 3));
    for (const [type, nalu] of [[32, vps], [33, sps], [34, pps]]) {
      b.bytes(Uint8Array.of(0x80 | type)).bytes(u16(1)).bytes(u16(nalu.length)).bytes(nalu);
    }
    return b.finish();
  }

  // The parameter sets of an avcC or hvcC record: [sps, pps] or
  // [vps, sps, pps] (null when the record does not hold them).
  function parameterSetsOfAvcC(rec) {
    let off = 5;
    const take = (count) => {
      const out = [];
      for (let i = 0; i < count; i++) {
        const len = (rec[off] << 8) | rec[off + 1];
        out.push(rec.slice(off + 2, off + 2 + len));
        off += 2 + len;
      }
      return out;
    };
    const sps = take(rec[off++] & 0x1f);
    const pps = take(rec[off++]);
    return sps.length && pps.length ? [sps[0], pps[0]] : null;
  }

  function parameterSetsOfHvcC(rec) {
    let off = 22;
    const found = {};
    const arrays = rec[off++];
    for (let a = 0; a < arrays; a++) {
      const type = rec[off] & 0x3f;
      const count = (rec[off + 1] << 8) | rec[off + 2];
      off += 3;
      for (let i = 0; i < count; i++) {
        const len = (rec[off] << 8) | rec[off + 1];
        if (!(type in found)) found[type] = rec.slice(off + 2, off + 2 + len);
        off += 2 + len;
      }
    }
    return found[32] && found[33] && found[34] ? [found[32], found[33], found[34]] : null;
  }

  const equalBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

  return {
    SUBGROUP_TYPE_MASK,
    SUBGROUP_TYPE_BITS,
    MSG_SETUP,
    MSG_SUBSCRIBE_OK,
    MSG_REQUEST_ERROR,
    MSG_REQUEST_OK,
    encodeVarint,
    decodeVarint,
    message,
    base64,
    fromBase64,
    authorizationValue,
    setupMessage,
    subscribeMessage,
    publishMessage,
    requestErrorReason,
    scaleTimestamp,
    trackTimeline,
    catalogSubGroup,
    mediaSubGroup,
    StreamReader,
    Reorderer,
    splitAVCC,
    joinAVCC,
    h264Type,
    h265Type,
    findParameterSets,
    buildAvcC,
    buildHvcC,
    parameterSetsOfAvcC,
    parameterSetsOfHvcC,
    equalBytes,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = MoQWire;
