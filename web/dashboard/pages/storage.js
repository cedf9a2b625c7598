// Storage: the recordings folder with the free and total space of its disk,
// the bytes of each path's recordings and of the clips, a chart of free
// space and of the recordings' size over the last week (a sample about
// every 5 minutes), and the automatic cleanup of the oldest recordings.
// Refreshed every 30 s.
import { api, currentSession, el, fill, formatBytes, toast } from '../app.js';
import { lineChart } from './chart.js';

const GB = 1e9;  // as formatBytes counts

function figure(label, value, id) {
  return el('div', { class: 'figure', dataset: { figure: id } }, el('span', { class: 'muted' }, label),
    el('strong', {}, value));
}

function sizes(s) {
  const names = Object.keys(s.paths).sort((a, b) => s.paths[b] - s.paths[a] || a.localeCompare(b));
  const row = (name, bytes, cls) => el('tr', { class: cls, dataset: { name } },
    el('td', { class: 'mono' }, name), el('td', { class: 'num' }, formatBytes(bytes)));
  return el('table', { id: 'storage-sizes' },
    el('thead', {}, el('tr', {}, el('th', {}, 'Recordings of'), el('th', { class: 'num' }, 'Size'))),
    el('tbody', {}, names.length ? names.map((n) => row(n, s.paths[n], 'storage-path'))
      : el('tr', {}, el('td', { colspan: 2, class: 'empty' }, 'Nothing recorded yet.')),
    row('clips', s.clips, 'storage-clips')));
}

// Free space and the recordings' total over time, in GB: the samples, then
// the reading of this refresh.
function chart(s) {
  const now = { time: new Date().toISOString(), free: s.free, recordings: total(s) };
  const points = s.total ? [...s.samples, now] : s.samples;
  if (points.length < 2) {
    return el('p', { id: 'storage-chart', class: 'muted' },
      'The chart fills in as samples come, one about every 5 minutes.');
  }
  const t0 = Date.parse(points[0].time);
  const hours = (p) => (Date.parse(p.time) - t0) / 3600000;
  return el('div', { id: 'storage-chart', dataset: { samples: s.samples.length } },
    el('div', { class: 'chart-title muted' }, `Free space and recordings (GB) since ${new Date(t0).toLocaleString()}`),
    lineChart([
      { values: points.map((p) => [hours(p), p.free / GB]), cls: 'line-free', title: 'free GB' },
      { values: points.map((p) => [hours(p), p.recordings / GB]), cls: 'line-recordings', title: 'recordings GB' },
    ], { height: 140, unit: 'GB' }),
    el('div', { class: 'chart-legend muted' }, el('span', { class: 'key line-free' }, 'free'),
      el('span', { class: 'key line-recordings' }, 'recordings')));
}

function total(s) { return Object.values(s.paths).reduce((a, b) => a + b, 0); }

function cleanupForm(s, reload) {
  const on = el('input', { id: 'storage-cleanup', type: 'checkbox', checked: s.cleanup });
  const gb = el('input', { id: 'storage-cleanup-gb', type: 'number', min: 1, max: 100000, step: 'any',
    value: s.cleanupMinFreeGB, 'aria-label': 'GB free' });
  const form = el('form', { id: 'storage-cleanup-form', class: 'card' },
    el('h3', {}, 'Cleanup'),
    el('label', { class: 'check' }, on, ' Delete the oldest recordings when the disk runs low'),
    el('label', { class: 'field' }, el('span', {}, 'Keep at least this many GB free'), gb),
    el('p', { class: 'muted' }, 'Checked every 2 minutes. Recordings that are kept, or that belong to a kept ' +
      'session, and the files being written are never deleted; at most 200 files go per check.'),
    el('button', { type: 'submit', id: 'storage-cleanup-save', class: 'primary' }, 'Apply'));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const session = currentSession();
    try {
      await api('/api/settings', { method: 'POST', body: {
        values: { recordCleanup: on.checked, recordCleanupMinFreeGB: Number(gb.value) },
        save: Boolean(session && session.canSaveToFile) } });
      toast('cleanup settings applied', 'ok');
    } catch (err) { toast(err.message, 'error'); }
    reload();
  });
  return form;
}

export default {
  id: 'storage',
  title: 'Storage',
  mount(root, page) {
    const head = el('div', { id: 'storage-disk', class: 'card' });
    const usage = el('div', { class: 'card table-wrap' });
    const history = el('div', { class: 'card' });
    const settings = el('div');
    fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'Storage')), head, history, usage, settings);
    let shown = '';
    const refresh = page.every(30000, async () => {
      const s = await api('/api/storage');
      const used = s.total > s.free ? s.total - s.free : 0;
      fill(head,
        el('p', {}, 'Recordings folder: ', el('code', { id: 'storage-dir' }, s.dir)),
        el('div', { class: 'figures' },
          figure('Free', s.total ? formatBytes(s.free) : 'unknown', 'free'),
          figure('Total', s.total ? formatBytes(s.total) : 'unknown', 'total'),
          s.total ? figure('Used', `${Math.round((used / s.total) * 100)} %`, 'used') : null,
          figure('Recordings', formatBytes(total(s)), 'recordings'),
          figure('Clips', formatBytes(s.clips), 'clips')));
      fill(history, chart(s));
      fill(usage, sizes(s));
      // The form is rebuilt only when the settings changed, so that an edit
      // in progress survives the refresh.
      const key = JSON.stringify([s.cleanup, s.cleanupMinFreeGB]);
      if (key !== shown) {
        shown = key;
        fill(settings, cleanupForm(s, () => refresh.now()));
      }
    });
  },
};
