// Sessions: everything recorded in one stretch of time, as one item. A
// session opens by itself when a recording starts (or by hand here) and
// closes once its paths stop; each shows the paths that recorded in it,
// its markers and clips, and chapter lists ready to copy. It can be ended
// (and its paths stopped), kept from automatic deletion, renamed, deleted
// and downloaded as one ZIP (checked first). Refreshed every 5 s; a card
// is rebuilt only when its session changed, so a name being typed
// survives the refresh. Above the list, the recording schedules
// (rec_schedules.js).
import { api, el, fill, formatTime, toast } from '../app.js';
import { scheduleSection } from './rec_schedules.js';

// "1 h 05 min", "4 min 10 s", "12 s".
function length(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n) => String(n).padStart(2, '0');
  if (h) return `${h} h ${two(m)} min`;
  if (m) return `${m} min ${two(s % 60)} s`;
  return `${s} s`;
}

function clock(rfc3339) {
  const t = new Date(rfc3339);
  return Number.isNaN(t.getTime()) ? '' : t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

async function post(body, done, refresh) {
  try {
    await api('/api/services', { method: 'POST', body });
    if (done) toast(done, 'ok');
    return true;
  } catch (e) {
    toast(e.message, 'error');
    return false;
  } finally {
    refresh.now();
  }
}

async function copyText(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    toast(`${what} copied`, 'ok');
  } catch (e) {
    toast('the browser did not allow copying: select the text instead', 'warn');
  }
}

// Checks that the session has something to download, then downloads it.
async function download(s) {
  const q = new URLSearchParams({ id: s.id });
  try {
    await api(`/api/services/zip?${q}&check=1`);
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  const a = el('a', { href: `/api/services/zip?${q}`, download: '', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
}

function chapterBlock(title, text, id) {
  if (!text) return null;
  return el('div', { class: 'session-chapters', dataset: { chapters: id } },
    el('div', { class: 'session-chapters-head' }, el('span', {}, title),
      el('button', { type: 'button', class: 'session-copy', onclick: () => copyText(text, 'chapters') }, 'Copy')),
    el('pre', {}, text));
}

function sessionCard(s, refresh) {
  const ended = !s.live;
  const name = el('input', { class: 'session-name', value: s.name, maxlength: 120, 'aria-label': 'Session name' });
  const rename = (e) => {
    e.preventDefault();
    post({ action: 'rename', id: s.id, name: name.value }, 'session renamed', refresh);
  };
  const remove = () => {
    const kept = s.kept ? ' Its recordings stay kept.' : '';
    if (!window.confirm(`Delete the session "${s.name}"? The recordings themselves stay.${kept}`)) return;
    post({ action: 'delete', id: s.id }, 'session deleted', refresh);
  };
  const end = (stop) => {
    if (stop && !window.confirm(`End "${s.name}" and stop the recording of its paths?`)) return;
    post({ action: 'end', id: s.id, stop }, stop ? 'session ended, recordings stopped' : 'session ended', refresh);
  };
  const span = ended ? `${formatTime(s.start)} \u2013 ${clock(s.end)}` : `since ${formatTime(s.start)}`;
  const sources = s.sources || [];
  const markers = s.markers || [];
  const clips = s.clips || [];
  return el('article', { class: `card session${s.live ? ' live' : ''}`, dataset: { id: s.id } },
    el('div', { class: 'session-head' },
      el('form', { class: 'session-rename', onsubmit: rename }, name,
        el('button', { type: 'submit', class: 'session-rename-save' }, 'Rename')),
      s.live ? el('span', { class: 'badge accent session-live' }, 'recording') : null,
      s.kept ? el('span', { class: 'badge session-kept' }, 'kept') : null),
    el('p', { class: 'muted session-span' }, span),
    el('div', { class: 'actions session-actions' },
      el('button', { type: 'button', class: 'primary session-zip', onclick: () => download(s) }, 'Download ZIP'),
      s.live ? el('button', { type: 'button', class: 'session-end', onclick: () => end(false) }, 'End') : null,
      s.live ? el('button', { type: 'button', class: 'session-end-stop', onclick: () => end(true) },
        'End and stop recording') : null,
      el('label', { class: 'session-keep' },
        el('input', { type: 'checkbox', checked: !!s.kept,
          onchange: (e) => post({ action: 'keep', id: s.id, kept: e.target.checked },
            e.target.checked ? 'session kept' : 'session no longer kept', refresh) }),
        ' Keep'),
      ended ? el('button', { type: 'button', class: 'session-delete danger-text', onclick: remove }, 'Delete') : null),
    el('h4', {}, 'Sources'),
    sources.length
      ? el('ul', { class: 'plain session-sources' }, sources.map((src) => el('li', { dataset: { path: src.path } },
        el('strong', {}, src.label), ` \u00b7 ${src.format === 'mpegts' ? 'MPEG-TS' : 'MP4'} \u00b7 `,
        `${clock(src.start)} \u2013 ${clock(src.end)} \u00b7 ${length(src.recorded)} recorded`)))
      : el('p', { class: 'muted' }, 'Nothing recorded yet.'),
    markers.length ? [el('h4', {}, 'Markers'), el('ul', { class: 'plain session-markers' },
      markers.map((m) => el('li', {}, el('time', { datetime: m.at }, clock(m.at)), ` ${m.label}`)))] : null,
    clips.length ? [el('h4', {}, 'Clips'), el('ul', { class: 'plain session-clips' },
      clips.map((c) => el('li', {}, `${c.name} \u00b7 ${c.label} \u00b7 ${clock(c.start)} \u00b7 ${length(c.duration)}`)))]
      : null,
    (s.chapters || s.liveChapters) ? el('h4', {}, 'YouTube chapters') : null,
    chapterBlock('The video of the live, from the start of the session', s.liveChapters, 'live'),
    sources.map((src) => chapterBlock(`${src.label}`, src.chapters, src.path)));
}

export default {
  id: 'sessions',
  title: 'Sessions',
  mount(root, page) {
    const list = el('div', { id: 'session-list', class: 'session-list' });
    const name = el('input', { id: 'session-new-name', maxlength: 120, placeholder: 'Sunday service',
      autocomplete: 'off', 'aria-label': 'Name of the new session' });
    let refresh = null;
    const handle = { now: () => refresh && refresh.now() };
    const schedules = scheduleSection();
    const start = async (e) => {
      e.preventDefault();
      if (await post({ action: 'start', name: name.value }, 'session started', handle)) name.value = '';
    };
    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Sessions')),
      el('p', { class: 'muted' }, 'Everything recorded in one stretch of time: kept together, chaptered from the ' +
        'markers, downloaded as one ZIP. A session opens when a recording starts and ends when its paths stop.'),
      el('form', { id: 'session-form', class: 'card session-form', onsubmit: start },
        el('label', { class: 'field' }, el('span', {}, 'New session'), name),
        el('button', { type: 'submit', id: 'session-start', class: 'primary' }, 'Start session')),
      schedules.node,
      list);
    const cards = new Map();
    refresh = page.every(5000, async () => {
      const data = await api('/api/services');
      schedules.update(data);
      const items = data.services || [];
      const seen = new Set();
      const nodes = items.map((s) => {
        const key = JSON.stringify(s);
        seen.add(s.id);
        const old = cards.get(s.id);
        // Not while one of its fields is being edited.
        if (old && (old.key === key || old.node.contains(document.activeElement))) return old.node;
        const node = sessionCard(s, handle);
        cards.set(s.id, { key, node });
        return node;
      });
      for (const id of [...cards.keys()]) if (!seen.has(id)) cards.delete(id);
      if (nodes.length !== list.children.length || nodes.some((n, i) => list.children[i] !== n)) {
        fill(list, nodes.length ? nodes : el('p', { class: 'empty' }, 'No sessions yet: start a recording or a session.'));
      }
    });
  },
};
