// Recorder: the recordings' write rate and the recording time the disk has
// left; every configured path with its record state, its health warning
// and the time it has recorded (pauses left out), with start, pause,
// resume and stop; the markers of the last 12 hours (place, rename, move,
// remove); the record settings of one path or of all; and the recordings
// folder (the one in use, the default, free space, the drives with a
// suggested folder, the paths that hold it, and the change); the second
// copy to another disk (on or off, its folder, and what it has copied,
// what it still has to copy and its problem). Refreshed every 2 s, the
// folder every 10 s.
import { api, el, fill, formatBytes, toast } from '../app.js';
import { healthBar, healthWarning } from './rec_health.js';

// "1:02:03" or "2:03".
function clock(seconds) {
  let s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// A time as the value of a datetime-local input, and back (local time).
function localInput(rfc3339) {
  const t = new Date(rfc3339);
  if (Number.isNaN(t.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}T${two(t.getHours())}:` +
    `${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

async function act(name, action, refresh) {
  try {
    await api('/api/recorder', { method: 'POST', body: { name, action } });
  } catch (e) { toast(e.message, 'error'); }
  refresh.now();
}

function state(item) {
  if (item.recording) return el('span', { class: 'badge ok rec-state' }, 'recording');
  if (item.paused) return el('span', { class: 'badge rec-state' }, 'paused');
  return el('span', { class: 'muted rec-state' }, 'stopped');
}

function pathRow(item, fetchedAt, refresh, health) {
  const running = item.recording && !item.paused;
  const elapsed = el('td', { class: 'mono elapsed', dataset: { base: item.elapsed, running: running ? 'yes' : 'no',
    at: fetchedAt } }, item.start.startsWith('0001-') ? '—' : clock(item.elapsed));
  const button = (cls, text, action) => el('button', { type: 'button', class: cls,
    onclick: () => act(item.name, action, refresh) }, text);
  return el('tr', { class: 'rec-path', dataset: { path: item.name } },
    el('td', { class: 'mono name' }, item.name),
    el('td', {}, state(item), healthWarning(health, item.name)),
    elapsed,
    el('td', { class: 'row-actions' },
      !item.recording && !item.paused ? button('rec-start primary', 'Start', 'start') : null,
      item.recording ? button('rec-pause', 'Pause', 'pause') : null,
      item.paused ? button('rec-resume primary', 'Resume', 'resume') : null,
      item.recording || item.paused ? button('rec-stop danger-text', 'Stop', 'stop') : null));
}

// The running timers move between refreshes.
function tick(body) {
  const now = Date.now();
  for (const td of body.querySelectorAll('td.elapsed[data-running="yes"]')) {
    td.textContent = clock(Number(td.dataset.base) + (now - Number(td.dataset.at)) / 1000);
  }
}

async function marker(body, refresh, done) {
  try {
    await api('/api/recorder/marker', { method: 'POST', body });
    if (done) toast(done, 'ok');
  } catch (e) { toast(e.message, 'error'); }
  refresh.now();
}

function markerRow(m, refresh) {
  const label = el('input', { class: 'marker-label', value: m.label, maxlength: 60, 'aria-label': 'Marker name' });
  const at = el('input', { class: 'marker-at', type: 'datetime-local', step: 1, value: localInput(m.at),
    'aria-label': 'Marker time' });
  const save = () => {
    const t = new Date(at.value);
    const body = { id: m.id, label: label.value };
    if (!Number.isNaN(t.getTime())) body.at = t.toISOString();
    marker(body, refresh, 'marker saved');
  };
  return el('li', { class: 'rec-marker', dataset: { id: m.id } }, label, at,
    el('button', { type: 'button', class: 'marker-save', onclick: save }, 'Save'),
    el('button', { type: 'button', class: 'marker-remove danger-text',
      onclick: () => marker({ id: m.id, remove: true }, refresh, 'marker removed') }, 'Remove'));
}

function settingsForm(targets) {
  const field = (id, text, placeholder) => el('label', { class: 'field' }, el('span', {}, text),
    el('input', { id, placeholder, autocomplete: 'off' }));
  const form = el('form', { id: 'rec-settings', class: 'card' },
    el('h3', {}, 'Record settings'),
    el('label', { class: 'field' }, el('span', {}, 'Sources'), targets),
    el('label', { class: 'field' }, el('span', {}, 'Format'), el('select', { id: 'rec-settings-format' },
      el('option', { value: '' }, 'unchanged'), el('option', { value: 'fmp4' }, 'fMP4'),
      el('option', { value: 'mpegts' }, 'MPEG-TS'))),
    field('rec-settings-segment', 'One file lasts', '1h0m0s'),
    field('rec-settings-delete', 'Delete after', '168h (0s: never)'),
    field('rec-settings-srt', 'SRT resend buffer', '0s (automatic) to 8s'),
    el('button', { type: 'submit', id: 'rec-settings-save', class: 'primary' }, 'Apply'));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const value = (id) => document.getElementById(id).value.trim();
    const body = targets.value === '' ? { all: true } : { name: targets.value };
    for (const [key, id] of [['format', 'rec-settings-format'], ['segmentDuration', 'rec-settings-segment'],
      ['deleteAfter', 'rec-settings-delete'], ['srtBuffer', 'rec-settings-srt']]) {
      if (value(id) !== '') body[key] = value(id);
    }
    try {
      await api('/api/recorder/settings', { method: 'POST', body });
      toast('record settings applied', 'ok');
    } catch (err) { toast(err.message, 'error'); }
  });
  return form;
}

// The second copy: the switch and folder, and the status of the last pass.
function copyCard(refresh) {
  const enabled = el('input', { id: 'rec-copy-enabled', type: 'checkbox' });
  const folder = el('input', { id: 'rec-copy-folder', placeholder: '/mnt/backup/VELM Live copy', autocomplete: 'off',
    'aria-label': 'Copy folder' });
  const status = el('div', { id: 'rec-copy-status' });
  let loaded = false;
  const save = async (e) => {
    e.preventDefault();
    try {
      await api('/api/recorder/copy', { method: 'POST', body: { enabled: enabled.checked, folder: folder.value } });
      toast(enabled.checked ? 'second copy on' : 'second copy off', 'ok');
    } catch (err) { toast(err.message, 'error'); }
    refresh.now();
  };
  const show = (c) => {
    if (!c) return;
    if (!loaded) {
      loaded = true;
      enabled.checked = !!c.enabled;
      folder.value = c.folder || '';
    }
    const when = (t) => (t ? new Date(t).toLocaleString() : '—');
    fill(status,
      el('p', {}, c.enabled ? ['Copying to ', el('code', {}, c.folder)] : 'The second copy is off.'),
      el('p', { id: 'rec-copy-counts' },
        el('span', { id: 'rec-copy-copied' }, `${c.copied} copied`), ` (${formatBytes(c.bytes) || '0 B'}) · `,
        el('span', { id: 'rec-copy-pending' }, `${c.pending} to copy`), ' · ',
        el('span', { id: 'rec-copy-waiting' }, `${c.waiting} waiting for the re-compression`),
        c.failed ? ` · ${c.failed} failed` : ''),
      c.copying ? el('p', { class: 'muted' }, 'Now: ', el('code', {}, c.copying)) : null,
      el('p', { class: 'muted' }, `Last copy: ${when(c.last)} · last check: ${when(c.checked)}`,
        c.freeDest ? ` · ${formatBytes(c.freeDest)} free` : ''),
      c.error ? el('p', { id: 'rec-copy-error', class: 'warn' }, c.error) : null);
  };
  const card = el('form', { id: 'rec-copy', class: 'card', onsubmit: save },
    el('h3', {}, 'Second copy'),
    el('p', { class: 'muted' }, 'Every finished recording and every clip is also copied to this folder, '
      + 'for instance on another disk or a NAS.'),
    el('label', { class: 'rec-copy-switch' }, enabled, el('span', {}, 'Keep a second copy')),
    el('label', { class: 'field' }, el('span', {}, 'Folder'), folder),
    el('button', { type: 'submit', id: 'rec-copy-save', class: 'primary' }, 'Save'),
    status);
  return { card, show };
}

function folderCard() {
  const info = el('div', { id: 'rec-folder-info' });
  const input = el('input', { id: 'rec-folder-input', placeholder: '/srv/VELM Live recordings', autocomplete: 'off',
    'aria-label': 'Folder' });
  const drives = el('ul', { id: 'rec-folder-drives', class: 'plain' });
  const change = async (e) => {
    e.preventDefault();
    try {
      const r = await api('/api/recordings/folder', { method: 'POST', body: { folder: input.value } });
      toast(`recordings now go to ${r.folder}`, 'ok');
      input.value = '';
    } catch (err) { toast(err.message, 'error'); }
    load();
  };
  const load = async () => {
    let f;
    try { f = await api('/api/recordings/folder'); } catch (err) { fill(info, el('p', { class: 'muted' }, err.message)); return; }
    fill(info,
      el('p', {}, 'In use: ', el('code', { id: 'rec-folder-current' }, f.folder), f.custom ? ' (chosen)' : ' (default)'),
      el('p', { class: 'muted' }, `Default: ${f.default}`),
      el('p', { id: 'rec-folder-space' }, f.total ? `${formatBytes(f.free)} free of ${formatBytes(f.total)}` : 'free space unknown'),
      f.busy.length ? el('p', { id: 'rec-folder-busy', class: 'warn' },
        `Stop the recordings of ${f.busy.join(', ')} before changing the folder.`) : null);
    fill(drives, f.drives.map((d) => el('li', {}, el('code', {}, d.path), ` ${formatBytes(d.free)} free `,
      el('button', { type: 'button', class: 'rec-folder-suggest', onclick: () => { input.value = d.suggest; } },
        'Use'))));
  };
  const card = el('form', { id: 'rec-folder', class: 'card', onsubmit: change },
    el('h3', {}, 'Recordings folder'), info, drives,
    el('label', { class: 'field' }, el('span', {}, 'New folder (empty: the default)'), input),
    el('button', { type: 'submit', id: 'rec-folder-change', class: 'primary' }, 'Change'),
    el('p', { class: 'muted' }, 'The files made before stay where they are.'));
  return { card, load };
}

export default {
  id: 'recorder',
  title: 'Recorder',
  mount(root, page) {
    const body = el('tbody');
    const markers = el('ul', { id: 'rec-markers', class: 'plain' });
    const markerName = el('input', { id: 'rec-marker-name', maxlength: 60, placeholder: 'Goal', autocomplete: 'off',
      'aria-label': 'Marker name' });
    const targets = el('select', { id: 'rec-settings-target' }, el('option', { value: '' }, 'all the sources'));
    const folder = folderCard();
    const copy = copyCard({ now: () => refresh.now() });
    const health = el('div', { id: 'rec-health', class: 'card rec-health' });
    const place = (e) => {
      e.preventDefault();
      marker({ label: markerName.value }, refresh, 'marker placed');
      markerName.value = '';
    };
    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Recorder')),
      health,
      el('div', { class: 'card table-wrap' }, el('table', { id: 'rec-table' },
        el('thead', {}, el('tr', {}, ['Path', 'State', 'Recorded', ''].map((h) => el('th', {}, h)))), body)),
      el('form', { id: 'rec-marker-form', class: 'card', onsubmit: place },
        el('h3', {}, 'Markers of the last 12 hours'), markers,
        el('label', { class: 'field' }, el('span', {}, 'New marker'), markerName),
        el('button', { type: 'submit', id: 'rec-marker-place', class: 'primary' }, 'Place marker')),
      settingsForm(targets),
      copy.card,
      folder.card);
    const refresh = page.every(2000, async () => {
      const data = await api('/api/recorder');
      const at = Date.now();
      const items = data.items || [];
      fill(health, healthBar(data.health));
      copy.show(data.copy);
      fill(body, items.length ? items.map((i) => pathRow(i, at, refresh, data.health))
        : el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'No paths yet: add one on the stream paths page.')));
      // The marker list is rebuilt only when it changed, so that an edit in
      // progress survives the refresh.
      const key = JSON.stringify(data.markers || []);
      if (markers.dataset.key !== key) {
        markers.dataset.key = key;
        fill(markers, (data.markers || []).map((m) => markerRow(m, refresh)));
      }
      const chosen = targets.value;
      fill(targets, el('option', { value: '' }, 'all the sources'),
        items.map((i) => el('option', { value: i.name, selected: i.name === chosen }, i.name)));
    });
    page.every(1000, () => tick(body));
    page.every(10000, folder.load);
  },
};
