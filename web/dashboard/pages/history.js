// History: one day at a time, one chart per feed with the average and the
// peak bitrate of each minute, the SRT loss and round trip, and the viewers.
import { api, el, fill } from '../app.js';
import { lineChart } from './chart.js';

function column(rows, i) { return rows.map((r) => [r[0], r[i]]); }

function feedCard(name, label, rows) {
  const xMin = rows[0][0];
  const xMax = rows[rows.length - 1][0];
  const srt = rows.some((r) => r[3] >= 0);
  const time = (t) => new Date(t * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  const peak = Math.max(...rows.map((r) => r[2]));
  const viewers = Math.max(...rows.map((r) => r[5]));
  return el('div', { class: 'card feed', dataset: { feed: name } },
    el('div', { class: 'path-head' },
      el('h3', { class: 'path-name' }, label),
      label !== name ? el('span', { class: 'muted' }, name) : null,
      el('span', { class: 'spacer' }),
      el('span', { class: 'muted' }, `${time(xMin)} – ${time(xMax)} · peak ${(peak / 1000).toFixed(2)} Mbit/s`
        + ` · at most ${viewers} viewers`)),
    el('div', { class: 'chart-title muted' }, 'Bitrate: average and peak of each minute'),
    lineChart([
      { values: column(rows, 2), cls: 'line-peak', title: 'peak kbit/s' },
      { values: column(rows, 1), cls: 'line-kbps', title: 'average kbit/s' },
    ], { xMin, xMax, unit: 'kbit/s' }),
    srt ? [
      el('div', { class: 'chart-title muted' }, 'SRT loss (%) and round trip (ms)'),
      lineChart([{ values: column(rows, 3), cls: 'line-loss', title: 'loss %' }], { xMin, xMax, height: 60, unit: '%' }),
      lineChart([{ values: column(rows, 4), cls: 'line-rtt', title: 'RTT ms' }], { xMin, xMax, height: 60, unit: 'ms' }),
    ] : null,
    el('div', { class: 'chart-title muted' }, 'Viewers'),
    lineChart([{ values: column(rows, 5), cls: 'line-viewers', title: 'viewers' }],
      { xMin, xMax, height: 60 }));
}

export default {
  id: 'history',
  title: 'History',
  mount(root, page) {
    const picker = el('select', { id: 'history-day', 'aria-label': 'Day' });
    const list = el('div', { class: 'feeds' });
    let day = '';
    const load = async () => {
      const h = await api(`/api/history${day ? `?date=${encodeURIComponent(day)}` : ''}`);
      const days = h.days.includes(h.date) ? h.days : [h.date, ...h.days];
      fill(picker, days.map((d) => el('option', { value: d, selected: d === h.date }, d)));
      const names = Object.keys(h.paths).sort((a, b) => (h.labels[a] || a).localeCompare(h.labels[b] || b));
      fill(list, names.length ? names.map((n) => feedCard(n, h.labels[n] || n, h.paths[n]))
        : el('div', { class: 'card empty' }, 'Nothing was recorded on this day.'));
    };
    picker.addEventListener('change', () => { day = picker.value; refresh.now(); });
    fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'History'), el('span', { class: 'spacer' }), picker),
      list);
    const refresh = page.every(60000, load);
  },
};
