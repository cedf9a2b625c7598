// Clips: named stretches cut out of the recordings and kept beside the
// configuration. A form makes a clip of one path or of several at once;
// each clip shows its picture, length and size, and can be renamed,
// downloaded in each ready format, exported (MP3, 720p, 9:16: the button
// follows "working", "ready" and "error"), shared by link and deleted.
// Refreshed every 2 s; a clip's card is rebuilt only when the clip changed,
// so that a name being typed survives the refresh.
import { api, el, fill, formatBytes, formatTime, toast } from '../app.js';

const EXPORTS = [
  { key: 'mp3', label: 'Audio (MP3)' },
  { key: 'small', label: 'Small (720p)' },
  { key: 'vertical', label: 'Vertical 9:16' },
];
const SHARE_DAYS = [[7, '7 days'], [1, '1 day'], [30, '30 days'], [365, '1 year'], [0, 'no end']];

// A time as the value of a datetime-local input (local time), and back.
function localInput(t) {
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}:` +
    `${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

function length(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m ? `${m} min ${String(s % 60).padStart(2, '0')} s` : `${s} s`;
}

function fileURL(id, format, download) {
  const q = new URLSearchParams({ id, format });
  if (download) q.set('download', '1');
  return `/api/clips/file?${q}`;
}

async function call(path, body, done, refresh) {
  try {
    const answer = await api(path, { method: 'POST', body });
    if (done) toast(done, 'ok');
    return answer;
  } catch (e) {
    toast(e.message, 'error');
    return null;
  } finally {
    refresh.now();
  }
}

// One export's button: make it, its progress, or its download.
function exportButton(clip, f, refresh) {
  const e = (clip.exports || {})[f.key];
  const state = e ? e.state : '';
  if (state === 'ready') {
    return el('a', { class: 'button clip-export', href: fileURL(clip.id, f.key, true),
      dataset: { format: f.key, state } }, `${f.label} \u2193 ${formatBytes(e.size)}`);
  }
  if (state === 'working') {
    return el('button', { type: 'button', class: 'clip-export', disabled: true, dataset: { format: f.key, state } },
      `${f.label}: working\u2026`);
  }
  return el('button', { type: 'button', class: 'clip-export', dataset: { format: f.key, state: state || 'none' },
    title: state === 'error' ? e.error : null,
    onclick: () => call('/api/clips/export', { id: clip.id, format: f.key }, null, refresh) },
  state === 'error' ? `${f.label}: ${e.error} (again)` : `Make ${f.label}`);
}

function shareList(clip, bases, refresh) {
  const now = Date.now();
  return (clip.shares || []).map((s) => {
    const url = bases.length ? `${bases[0].url.replace(/\/$/, '')}/share/${s.token}` : '';
    const ended = s.expires && new Date(s.expires).getTime() <= now;
    return el('li', { class: 'clip-share', dataset: { token: s.token } },
      url ? el('a', { href: url, target: '_blank', rel: 'noopener' }, url) : el('code', {}, s.token),
      el('span', { class: ended ? 'badge warn' : 'muted' },
        s.expires ? ` ${ended ? 'ended' : 'until'} ${formatTime(s.expires)}` : ' no end'),
      el('button', { type: 'button', class: 'clip-share-remove danger-text',
        onclick: () => call('/api/clips/share', { id: clip.id, remove: s.token }, 'link removed', refresh) },
      'Remove'));
  });
}

function clipCard(clip, bases, refresh) {
  const name = el('input', { class: 'clip-name', value: clip.name, maxlength: 120, 'aria-label': 'Clip name' });
  const days = el('select', { class: 'clip-share-days', 'aria-label': 'Link lasts' },
    SHARE_DAYS.map(([d, text]) => el('option', { value: d }, text)));
  const rename = (e) => {
    e.preventDefault();
    call('/api/clips/rename', { id: clip.id, name: name.value }, 'clip renamed', refresh);
  };
  const remove = () => {
    if (!window.confirm(`Delete the clip "${clip.name}" and all its files?`)) return;
    call('/api/clips/delete', { id: clip.id }, 'clip deleted', refresh);
  };
  return el('div', { class: 'card clip', dataset: { id: clip.id } },
    el('img', { class: 'clip-thumb', src: `/api/clips/thumb?id=${encodeURIComponent(clip.id)}`, alt: '',
      loading: 'lazy', onerror: (e) => { e.target.classList.add('none'); } }),
    el('form', { class: 'clip-rename', onsubmit: rename }, name,
      el('button', { type: 'submit', class: 'clip-rename-save' }, 'Rename')),
    el('p', { class: 'muted' }, `${clip.label} \u00b7 ${formatTime(clip.start)} \u00b7 ${length(clip.duration)}` +
      ` \u00b7 ${formatBytes(clip.size)}`),
    el('div', { class: 'actions clip-downloads' },
      el('a', { class: 'button primary clip-download', href: fileURL(clip.id, 'original', true) }, 'Download MP4'),
      EXPORTS.map((f) => exportButton(clip, f, refresh))),
    el('div', { class: 'actions clip-share-make' }, days,
      el('button', { type: 'button', class: 'clip-share-add',
        onclick: () => call('/api/clips/share', { id: clip.id, days: Number(days.value) }, 'link made', refresh) },
      'Share by link')),
    el('ul', { class: 'plain clip-shares' }, shareList(clip, bases, refresh)),
    el('button', { type: 'button', class: 'clip-delete danger-text', onclick: remove }, 'Delete'));
}

function makeForm(paths, refresh) {
  const now = new Date();
  const start = el('input', { id: 'clip-start', type: 'datetime-local', step: 1,
    value: localInput(new Date(now.getTime() - 60000)), 'aria-label': 'From' });
  const end = el('input', { id: 'clip-end', type: 'datetime-local', step: 1, value: localInput(now),
    'aria-label': 'To' });
  const name = el('input', { id: 'clip-name', maxlength: 120, placeholder: 'Goal', autocomplete: 'off',
    'aria-label': 'Name' });
  const submit = async (e) => {
    e.preventDefault();
    const chosen = [...paths.querySelectorAll('input:checked')].map((c) => c.value);
    if (!chosen.length) { toast('choose a path', 'error'); return; }
    const from = new Date(start.value);
    const to = new Date(end.value);
    if (Number.isNaN(from.getTime()) || Number.isNaN(to.getTime())) { toast('choose the times', 'error'); return; }
    const body = { name: name.value, start: from.toISOString(), end: to.toISOString() };
    if (chosen.length === 1) body.path = chosen[0];
    else body.paths = chosen;
    const button = document.getElementById('clip-make');
    button.disabled = true;
    const answer = await call('/api/clips', body, null, refresh);
    button.disabled = false;
    if (!answer) return;
    const made = answer.items ? answer.items.length : 1;
    toast(made === 1 ? 'clip saved' : `${made} clips saved`, 'ok');
    if (answer.skipped && answer.skipped.length) toast(`nothing to cut for ${answer.skipped.join(', ')}`, 'warn');
    name.value = '';
  };
  return el('form', { id: 'clip-form', class: 'card', onsubmit: submit },
    el('h3', {}, 'New clip'),
    el('div', { class: 'field clip-paths-field' }, el('span', {}, 'Paths'), paths),
    el('label', { class: 'field' }, el('span', {}, 'From'), start),
    el('label', { class: 'field' }, el('span', {}, 'To'), end),
    el('label', { class: 'field' }, el('span', {}, 'Name'), name),
    el('button', { type: 'submit', id: 'clip-make', class: 'primary' }, 'Save clip'));
}

export default {
  id: 'clips',
  title: 'Clips',
  mount(root, page) {
    const paths = el('div', { id: 'clip-paths', class: 'clip-paths' });
    const list = el('div', { id: 'clip-list', class: 'clip-list' });
    const space = el('span', { id: 'clip-space', class: 'muted' });
    let refresh = null;
    const handle = { now: () => refresh && refresh.now() };
    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Clips'), space),
      makeForm(paths, handle),
      list);
    const cards = new Map();
    refresh = page.every(2000, async () => {
      const data = await api('/api/clips');
      const items = data.items || [];
      const bases = data.shareURLs || [];
      space.textContent = data.diskFree ? `${formatBytes(data.diskFree)} free` : '';
      // A card is rebuilt only when its clip changed.
      const seen = new Set();
      const nodes = items.map((c) => {
        const key = JSON.stringify([c, bases]);
        seen.add(c.id);
        const old = cards.get(c.id);
        if (old && old.key === key) return old.node;
        const node = clipCard(c, bases, handle);
        cards.set(c.id, { key, node });
        return node;
      });
      for (const id of [...cards.keys()]) if (!seen.has(id)) cards.delete(id);
      if (nodes.length !== list.children.length || nodes.some((n, i) => list.children[i] !== n)) {
        fill(list, nodes.length ? nodes : el('p', { class: 'empty' }, 'No clips yet: cut one from a recording above.'));
      }
    });
    page.every(10000, async () => {
      const data = await api('/api/recorder');
      const chosen = new Set([...paths.querySelectorAll('input:checked')].map((c) => c.value));
      const names = (data.items || []).map((i) => i.name);
      if (paths.dataset.key === names.join('\n')) return;
      paths.dataset.key = names.join('\n');
      fill(paths, names.map((n, i) => el('label', { class: 'clip-path' },
        el('input', { type: 'checkbox', value: n, checked: chosen.has(n) || (!chosen.size && i === 0) }), ` ${n}`)));
    });
  },
};
