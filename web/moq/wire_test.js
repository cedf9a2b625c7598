// The pure parts of the page scripts against known byte forms:
//   node --test web/moq/wire_test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const W = require('./wire.js');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text.replace(/[^0-9a-f]/gi, ''), 'hex'));

// A stream reader over the given chunks.
const streamOf = (...chunks) => {
  let i = 0;
  return new W.StreamReader({
    read: async () => (i < chunks.length ? { value: chunks[i++], done: false } : { value: undefined, done: true }),
    cancel: async () => {},
  });
};
// The same bytes, one byte per chunk.
const byteByByte = (b) => streamOf(...Array.from(b, (x) => Uint8Array.of(x)));

test('variable-length integers', async () => {
  const cases = [
    [0, '00'],
    [127, '7f'],
    [128, '8080'],
    [300, '812c'],
    [16383, 'bfff'],
    [16384, 'c04000'],
    [0x2f00, 'af00'],
    [0xffffffffffffffn, 'fe' + 'ff'.repeat(7)],
    [0x100000000000000n, 'ff01' + '00'.repeat(7)],
    [0xffffffffffffffffn, 'ff'.repeat(9)],
    [-1, 'ff'.repeat(9)],
  ];
  for (const [value, form] of cases) {
    assert.equal(hex(W.encodeVarint(value)), form, `encode ${value}`);
  }
  for (const [value, form] of cases.slice(0, 7)) {
    assert.deepEqual(W.decodeVarint(bytes(form)), { value, size: form.length / 2 });
    assert.equal(await byteByByte(bytes(form)).varint(), value);
  }
  assert.deepEqual(W.decodeVarint(bytes('8005')), { value: 5, size: 2 });
  assert.throws(() => W.decodeVarint(bytes('c001')), /not enough bytes/);
  assert.throws(() => W.decodeVarint(new Uint8Array(0)), /not enough bytes/);
  await assert.rejects(streamOf(bytes('c0')).varint(), /stream ended/);
});

test('control messages', () => {
  assert.equal(hex(W.setupMessage()), 'af000000');
  // SUBSCRIBE of "catalog" in the namespace "stream", without and with
  // credentials.
  assert.equal(hex(W.subscribeMessage(0, 'catalog', '')), '030012' + '00' + '0106' + hex(Buffer.from('stream'))
    + '07' + hex(Buffer.from('catalog')) + '00');
  const auth = W.authorizationValue({ user: 'me', pass: 'pw' });
  assert.equal(auth, 'Basic ' + Buffer.from('me:pw').toString('base64'));
  const token = Buffer.from(auth);
  const sub = W.subscribeMessage(10, '0', auth);
  const payload = '0a' + '0106' + hex(Buffer.from('stream')) + '0130' + '01' + '03'
    + (token.length + 2).toString(16).padStart(2, '0') + '0300' + hex(token);
  assert.equal(hex(sub), '03' + (payload.length / 2).toString(16).padStart(4, '0') + payload);
  assert.equal(W.authorizationValue({ token: 'abc' }), 'Bearer abc');
  assert.equal(W.authorizationValue({}), '');
  // PUBLISH of track "1" with request id 4 and alias 2.
  assert.equal(hex(W.publishMessage(4, '1', 2, '')), '1d000d' + '04' + '0106' + hex(Buffer.from('stream'))
    + '0131' + '02' + '00');
  assert.equal(W.requestErrorReason(bytes('10 00 01 78')), 'x');
  assert.equal(W.requestErrorReason(bytes('01 05 03 62 61 64')), 'bad');
  assert.throws(() => W.requestErrorReason(bytes('10 00 05 78')), /not enough bytes/);
});

test('reading a framed message off a stream', async () => {
  const m = await byteByByte(bytes('05 00 04 10 00 01 78')).message();
  assert.equal(m.type, W.MSG_REQUEST_ERROR);
  assert.equal(W.requestErrorReason(m.payload), 'x');
  const s = await streamOf(bytes('af00'), bytes('0000')).message();
  assert.equal(s.type, W.MSG_SETUP);
  await assert.rejects(streamOf(bytes('04 00 02 05')).message(), /stream ended/);
});

test('subgroups written', () => {
  // The timestamp 90,000 and the payload 41 42 on alias 1, group 0.
  assert.equal(hex(W.mediaSubGroup(1, 0, 90000, bytes('4142'))), '310100' + '0004 06c15f90 024142'.replace(/ /g, '')
    + '00000003');
  assert.equal(hex(W.catalogSubGroup(0, '{}')), '300000' + '00027b7d' + '000003');
});

test('subgroups read', async () => {
  for (const type of ['31', '71', '35']) {
    const b = bytes(`${type} 0a 05 00 04 06c15f90 02 4142 00 00 00 03`);
    const sg = await byteByByte(b).subGroup();
    assert.deepEqual([sg.alias, sg.group, hex(sg.payload)], [10, 5, '4142'], type);
  }
  const plain = await streamOf(bytes('70 0b 07 00 03 616263 00 00 03')).subGroup();
  assert.deepEqual([plain.alias, plain.group, hex(plain.payload)], [11, 7, '616263']);
  const cases = [
    ['af 00 00 00', /not a subgroup stream/],
    ['90 01 00 00 01 41 00 00 03', /not a subgroup stream/],
    ['30 01 00 00 00 03', /first object has zero length/],
    ['30 01 00 00 01 41 00 01 42', /end chunk has non-zero length/],
    ['30 01 00 00 01 41', /stream ended/],
    ['30 01 00 00 f0 00 a0 00 01', /payload too large: 10485761/],
  ];
  for (const [form, error] of cases) await assert.rejects(streamOf(bytes(form)).subGroup(), error, form);
});

test('reorderer', () => {
  const run = (limit, groups) => {
    const out = [];
    const log = [];
    const r = new W.Reorderer(limit, (payload, group) => out.push(group), (t) => log.push(t));
    for (const g of groups) r.push(g, `p${g}`);
    return { out, log };
  };
  assert.deepEqual(run(30, [5, 7, 6]).out, [5, 6, 7]);
  assert.deepEqual(run(30, [0, 1, 2, 4, 3, 5]).out, [0, 1, 2, 3, 4, 5]);
  const late = run(30, [5, 6, 4, 6, 7]);
  assert.deepEqual(late.out, [5, 6, 7]);
  assert.deepEqual(late.log, ['skipping out-of-order subgroup', 'skipping out-of-order subgroup']);
  // Group 6 never comes: the 31st waiting subgroup gives it up.
  const waiting = Array.from({ length: 31 }, (_, i) => 7 + i);
  const gap = run(30, [5, ...waiting.slice(0, 30)]);
  assert.deepEqual(gap.out, [5]);
  const flushed = run(30, [5, ...waiting, 38]);
  assert.deepEqual(flushed.out, [5, ...waiting, 38]);
  assert.deepEqual(flushed.log, ['too many reordered subgroups, flushing']);
  // A flush delivers up to the group that caused it; later pending groups
  // wait for their own gap.
  assert.deepEqual(run(1, [0, 4, 2]).out, [0, 2]);
  assert.deepEqual(run(1, [0, 4, 2, 3]).out, [0, 2, 3, 4]);
  // Pending groups that follow on after a flush are delivered with it.
  assert.deepEqual(run(1, [0, 3, 2, 5]).out, [0, 2, 3]);
});

test('timestamps in clock units', () => {
  assert.equal(W.scaleTimestamp(1000000, 48000), 48000);
  assert.equal(W.scaleTimestamp(33367, 90000), 3003);
  assert.equal(W.scaleTimestamp(0, 90000), 0);
});

// Chromium's camera counts from the machine's start (here 71,317 s), its
// sound from the page's: both tracks land on the page's clock, anchored at
// their first frames, with their own spacing kept.
test('tracks of one capture share a timeline', () => {
  let nowMs = 5000.25;
  const video = W.trackTimeline(() => nowMs);
  const audio = W.trackTimeline(() => nowMs);
  assert.equal(video.time(71317454000), 71317454000); // not anchored yet
  video.capture(71317454000);
  nowMs = 5010;
  video.capture(71317489100); // anchored once
  audio.capture(315100);
  assert.deepEqual([video.time(71317454000), video.time(71317489100)], [5000250, 5035350]);
  assert.deepEqual([audio.time(315100), audio.time(325100)], [5010000, 5020000]);
  assert.equal(W.scaleTimestamp(video.time(71317489100), 90000), 453182);
});

test('H.264 and H.265 decoder records', () => {
  const sps = bytes('67 64 00 28 ac d9');
  const pps = bytes('68 eb e3 cb');
  const au = W.joinAVCC([bytes('09 10'), sps, pps, bytes('65 88 84')]);
  assert.equal(hex(au), '000000020910' + '00000006' + hex(sps) + '00000004' + hex(pps) + '00000003658884');
  const units = W.splitAVCC(au);
  assert.equal(units.length, 4);
  const sets = W.findParameterSets(units, W.h264Type, [7, 8]);
  assert.deepEqual(sets.map(hex), [hex(sps), hex(pps)]);
  assert.equal(W.findParameterSets([units[3]], W.h264Type, [7, 8]), null);
  const avcC = W.buildAvcC(sps, pps);
  assert.equal(hex(avcC), '01640028ffe1' + '0006' + hex(sps) + '01' + '0004' + hex(pps));
  assert.deepEqual(W.parameterSetsOfAvcC(avcC).map(hex), [hex(sps), hex(pps)]);

  const vps = bytes('40 01 0c 01 ff ff');
  // SPS: header 42 01, then 01 (one sub-layer, nested), then the profile,
  // compatibility, constraint and level bytes.
  const hsps = bytes('42 01 01 01 60 00 00 00 90 00 00 00 00 00 5d a0');
  const hpps = bytes('44 01 c1 72');
  const hvcC = W.buildHvcC(vps, hsps, hpps);
  assert.equal(hex(hvcC), '01' + '0160000000900000000000' + '5d' + 'f000fcfdf8f80000' + '0f' + '03'
    + 'a00001' + '0006' + hex(vps) + 'a10001' + '0010' + hex(hsps) + 'a20001' + '0004' + hex(hpps));
  assert.deepEqual(W.parameterSetsOfHvcC(hvcC).map(hex), [hex(vps), hex(hsps), hex(hpps)]);
  assert.deepEqual(W.findParameterSets(W.splitAVCC(W.joinAVCC([vps, hsps, hpps])), W.h265Type, [32, 33, 34])
    .map(hex), [hex(vps), hex(hsps), hex(hpps)]);
});
