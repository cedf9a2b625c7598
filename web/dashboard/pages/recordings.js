// Recordings: for every configured path its record settings, its takes
// (recorded stretches held together across short breaks, with keep and
// title), a timeline of the recorded spans with pictures, a clip of any
// range (checked, then downloaded or played) and its files, newest first
// (play, download, delete, and show in the file manager when the page is
// opened on the server's own computer). Refreshed every 10 s; a path's
// parts are rebuilt only when they changed, and not while one of their
// fields is being edited.
import { api, currentSession, el, fill, formatBytes, formatTime, toast } from '../app.js';

// Pictures along the timeline of a path, at most.
const PICTURES = 6;

function query(params) {
  return new URLSearchParams(params).toString();
}

export function fileURL(path, start, download) {
  return `/api/recordings/file?${query(download ? { path, start, download: '1' } : { path, start })}`;
}

export function clipURL(path, start, end, how) {
  const params = { path, start, end };
  if (how) params[how] = '1';
  return `/api/recordings/clip?${query(params)}`;
}

export function thumbURL(path, t) {
  return `/api/recordings/thumb?${query({ path, t })}`;
}

// "1:02:03" or "2:03" for a number of seconds.
export function clock(seconds) {
  let s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// A time as the value of a datetime-local input with seconds (local time),
// and back as RFC 3339 text.
function localInput(ms) {
  const t = new Date(ms);
  if (Number.isNaN(t.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}:` +
    `${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

function fromInput(value) {
  const t = new Date(value);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString();
}

// The times of at most n pictures spread over the recorded spans, each a
// second inside a span (its edges may hold no whole frame yet).
export function pictureTimes(spans, n) {
  const usable = spans.map((s) => ({ start: Date.parse(s.start) + 1000, len: Math.max(0, s.duration - 2) }))
    .filter((s) => !Number.isNaN(s.start) && s.len > 0);
  const total = usable.reduce((sum, s) => sum + s.len, 0);
  if (!total) return [];
  const out = [];
  for (let i = 0; i < n; i += 1) {
    let at = ((i + 0.5) / n) * total;
    for (const s of usable) {
      if (at <= s.len) { out.push(new Date(s.start + Math.floor(at) * 1000).toISOString()); break; }
      at -= s.len;
    }
  }
  return [...new Set(out)];
}

function settingsLine(item) {
  const keep = item.deleteAfter === '0s' ? 'kept until deleted' : `deleted after ${item.deleteAfter}`;
  return el('div', { class: 'badges rec-settings-line' },
    el('span', { class: item.record ? 'badge ok rec-record' : 'badge rec-record' },
      item.record ? 'recording on' : 'recording off'),
    el('span', { class: 'badge' }, item.format === 'mpegts' ? 'MPEG-TS' : 'fMP4'),
    el('span', { class: 'badge' }, `files of ${item.segmentDuration}`),
    el('span', { class: 'badge' }, keep),
    item.srtBuffer !== '0s' ? el('span', { class: 'badge' }, `SRT buffer ${item.srtBuffer}`) : null,
    el('span', { class: 'muted rec-total' }, `${item.segments.length} files, ${formatBytes(item.totalSize)}`));
}

async function post(path, body, done) {
  try {
    const r = await api(path, { method: 'POST', body });
    if (done) toast(done, 'ok');
    return r;
  } catch (e) {
    toast(e.message, 'error');
    return null;
  }
}

function takeRow(item, take, ctx) {
  const body = (extra) => {
    const b = { path: item.name, start: take.start, ...extra };
    if (!take.live) b.end = take.end;
    return b;
  };
  const title = el('input', { class: 'take-title', value: take.title || '', maxlength: 120, placeholder: 'title',
    'aria-label': 'Title of the take' });
  const rename = async (e) => {
    e.preventDefault();
    const r = await post('/api/recordings/rename', body({ title: title.value }), 'title saved');
    if (r) title.value = r.title;
    ctx.refresh.now();
  };
  const keep = async () => {
    await post('/api/recorder/keep', body({ kept: !take.kept }), take.kept ? 'released' : 'kept');
    ctx.refresh.now();
  };
  const when = take.live ? el('span', { class: 'badge ok' }, 'live') : formatTime(take.end);
  return el('tr', { class: 'rec-take', dataset: { start: take.start } },
    el('td', {}, formatTime(take.start)),
    el('td', {}, when),
    el('td', { class: 'mono' }, clock(take.recorded)),
    el('td', { class: 'mono' }, take.breaks ? String(take.breaks) : '—'),
    el('td', {}, formatBytes(take.size)),
    el('td', {}, el('form', { class: 'take-rename', onsubmit: rename }, title,
      el('button', { type: 'submit', class: 'take-save' }, 'Save'))),
    el('td', { class: 'row-actions' },
      take.keptBy === 'service'
        ? el('span', { class: 'badge accent take-kept', title: 'kept with its session' }, 'kept (session)')
        : el('button', { type: 'button', class: take.kept ? 'take-keep primary' : 'take-keep', onclick: keep,
          'aria-pressed': take.kept ? 'true' : 'false' }, take.kept ? 'Kept' : 'Keep'),
      ctx.clip ? el('button', { type: 'button', class: 'take-clip', onclick: () => ctx.clip(
        Date.parse(take.start), take.live ? Date.now() : Date.parse(take.end)) }, 'Range') : null));
}

function fileRow(item, seg, newest, ctx) {
  const live = newest && item.record;
  const remove = async () => {
    if (!window.confirm(`Delete the recording of ${item.name} from ${formatTime(seg.start)}?`)) return;
    await post('/api/recordings/delete', { path: item.name, start: seg.start }, 'recording deleted');
    ctx.refresh.now();
  };
  const reveal = () => post('/api/recordings/reveal', { path: item.name, start: seg.start });
  return el('tr', { class: 'rec-file', dataset: { start: seg.start } },
    el('td', {}, formatTime(seg.start)),
    el('td', { class: 'mono' }, seg.duration ? clock(seg.duration) : (live ? 'growing' : '—')),
    el('td', {}, formatBytes(seg.size)),
    el('td', { class: 'row-actions' },
      el('button', { type: 'button', class: 'file-play', onclick: () => ctx.play(fileURL(item.name, seg.start)) },
        'Play'),
      el('a', { class: 'button-link file-download', href: fileURL(item.name, seg.start, true), download: '' },
        'Download'),
      ctx.local ? el('button', { type: 'button', class: 'file-reveal', onclick: reveal }, 'Show in folder') : null,
      el('button', { type: 'button', class: 'file-delete danger-text', onclick: remove, disabled: live,
        title: live ? 'being recorded' : null }, 'Delete')));
}

// The bar of recorded spans and the pictures under it.
function timeline(item, spans, ctx) {
  const bar = el('div', { class: 'rec-timeline', role: 'img', 'aria-label': 'Recorded spans' });
  const pics = el('div', { class: 'rec-thumbs' });
  const starts = spans.map((s) => Date.parse(s.start));
  const from = Math.min(...starts);
  const to = Math.max(...spans.map((s, i) => starts[i] + s.duration * 1000));
  const whole = Math.max(1, to - from);
  for (const [i, s] of spans.entries()) {
    const left = ((starts[i] - from) / whole) * 100;
    const width = Math.max(0.4, ((s.duration * 1000) / whole) * 100);
    bar.append(el('div', { class: 'rec-span', style: `left:${left}%;width:${width}%`,
      title: `${formatTime(s.start)}, ${clock(s.duration)}`,
      onclick: () => ctx.clip && ctx.clip(starts[i], starts[i] + s.duration * 1000) }));
  }
  if (item.format === 'fmp4') {
    for (const t of pictureTimes(spans, PICTURES)) {
      const img = el('img', { class: 'rec-thumb', src: thumbURL(item.name, t), alt: formatTime(t), loading: 'lazy',
        height: 72, title: formatTime(t) });
      img.addEventListener('error', () => img.classList.add('missing'));
      pics.append(el('figure', { class: 'rec-thumb-box',
        onclick: () => ctx.clip && ctx.clip(Date.parse(t), Date.parse(t) + 60000) },
      img, el('figcaption', { class: 'muted' }, new Date(t).toLocaleTimeString())));
    }
  }
  return [el('div', { class: 'rec-timeline-ends muted' }, el('span', {}, formatTime(new Date(from).toISOString())),
    el('span', {}, formatTime(new Date(to).toISOString()))), bar, pics];
}

function clipForm(item, ctx) {
  const start = el('input', { class: 'rec-clip-start', type: 'datetime-local', step: 1, 'aria-label': 'Clip start' });
  const end = el('input', { class: 'rec-clip-end', type: 'datetime-local', step: 1, 'aria-label': 'Clip end' });
  const status = el('span', { class: 'rec-clip-status muted', role: 'status' });
  const range = () => {
    const s = fromInput(start.value);
    const e = fromInput(end.value);
    if (!s || !e) { status.textContent = 'give a start and an end'; return null; }
    return [s, e];
  };
  const check = async () => {
    const r = range();
    if (!r) return false;
    try {
      await api(clipURL(item.name, r[0], r[1], 'check'));
      status.textContent = `recordings found in these ${clock((Date.parse(r[1]) - Date.parse(r[0])) / 1000)}`;
      return true;
    } catch (e) {
      status.textContent = e.message;
      return false;
    }
  };
  const download = async () => {
    if (!(await check())) return;
    const [s, e] = range();
    const a = el('a', { href: clipURL(item.name, s, e), download: '' });
    document.body.append(a);
    a.click();
    a.remove();
  };
  const play = async () => {
    if (!(await check())) return;
    const [s, e] = range();
    ctx.play(clipURL(item.name, s, e, 'inline'));
  };
  ctx.clip = (fromMs, toMs) => {
    start.value = localInput(fromMs);
    end.value = localInput(toMs);
    status.textContent = '';
  };
  return el('div', { class: 'rec-clip' },
    el('h4', {}, 'Clip this range'),
    el('label', { class: 'field' }, el('span', {}, 'From'), start),
    el('label', { class: 'field' }, el('span', {}, 'To'), end),
    el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'rec-clip-check', onclick: check }, 'Check'),
      el('button', { type: 'button', class: 'rec-clip-download primary', onclick: download }, 'Download MP4'),
      el('button', { type: 'button', class: 'rec-clip-play', onclick: play }, 'Play')),
    status);
}

// One path's card: built once, its parts rebuilt when they change.
function pathCard(item, refresh) {
  const player = el('video', { class: 'rec-player', controls: true, hidden: true, preload: 'metadata' });
  const ctx = {
    refresh,
    local: Boolean((currentSession() || {}).localClient),
    play(url) {
      player.hidden = false;
      player.src = url;
      player.play().catch(() => {});
    },
    clip: null,
  };
  const head = el('div', { class: 'path-head' }, el('span', { class: 'path-name mono' }, item.name),
    item.label ? el('span', { class: 'muted' }, item.label) : null);
  const settings = el('div');
  const spans = el('div', { class: 'rec-spans' });
  const takes = el('tbody');
  const files = el('tbody');
  const clip = item.format === 'fmp4' ? clipForm(item, ctx) : null;
  const card = el('section', { class: 'card rec-card', dataset: { path: item.name } },
    head, settings,
    el('h4', {}, 'Takes'),
    el('div', { class: 'table-wrap' }, el('table', { class: 'rec-takes' },
      el('thead', {}, el('tr', {}, ['Start', 'End', 'Recorded', 'Breaks', 'Size', 'Title', ''].map((h) => el('th', {}, h)))),
      takes)),
    spans, clip, player,
    el('details', { class: 'rec-files-box' },
      el('summary', {}, 'Files'),
      el('div', { class: 'table-wrap' }, el('table', { class: 'rec-files' },
        el('thead', {}, el('tr', {}, ['Start', 'Length', 'Size', ''].map((h) => el('th', {}, h)))), files))));
  const keys = {};
  // Rebuilds a part when its data changed and nothing in it is being edited.
  const update = (name, node, data, build) => {
    const key = JSON.stringify(data);
    if (keys[name] === key || node.contains(document.activeElement)) return;
    keys[name] = key;
    build();
  };
  return {
    card,
    async show(it) {
      update('settings', settings, [it.record, it.format, it.segmentDuration, it.deleteAfter, it.srtBuffer,
        it.segments.length, it.totalSize], () => fill(settings, settingsLine(it)));
      update('takes', takes, it.takes, () => fill(takes, it.takes.length ? it.takes.map((t) => takeRow(it, t, ctx))
        : el('tr', {}, el('td', { colspan: 7, class: 'empty' }, 'Nothing recorded yet.'))));
      update('files', files, it.segments, () => fill(files, it.segments.map((s, i) => fileRow(it, s, i === 0, ctx))));
      let sp = [];
      try {
        sp = (await api(`/api/recordings/spans?${query({ path: it.name })}`)).spans || [];
      } catch (e) { sp = []; }
      update('spans', spans, sp, () => fill(spans, sp.length ? timeline(it, sp, ctx) : null));
    },
  };
}

export default {
  id: 'recordings',
  title: 'Recordings',
  mount(root, page) {
    const list = el('div', { class: 'rec-list' });
    const empty = el('p', { class: 'empty', hidden: true }, 'No paths yet: add one on the stream paths page.');
    fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'Recordings')), empty, list);
    const cards = new Map();
    const refresh = page.every(10000, async () => {
      const items = (await api('/api/recordings')).items || [];
      empty.hidden = items.length > 0;
      const names = new Set(items.map((i) => i.name));
      for (const [name, c] of cards) {
        if (!names.has(name)) { c.card.remove(); cards.delete(name); }
      }
      // In the server's order; a card already in place is not moved (a
      // video that moves stops).
      for (const [i, it] of items.entries()) {
        if (!cards.has(it.name)) cards.set(it.name, pathCard(it, refresh));
        const { card } = cards.get(it.name);
        if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
      }
      await Promise.all(items.map((it) => cards.get(it.name).show(it)));
    });
  },
};
