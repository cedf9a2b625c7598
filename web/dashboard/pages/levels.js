// Level meters beside the live paths: the peak and RMS level of every
// channel of a path with sound (from /api/levels), how long it has been
// silent, and, for an operator at this computer, a button that opens the
// path in a desktop player (VLC or FFplay).
import { api, currentSession, el, toast } from '../app.js';

// The scale of the bars: -60 dBFS (silence) to 0 dBFS (full scale); the
// colour turns from green to yellow at -15 dBFS and to red near full scale.
// The bar shows the RMS level, the mark the peak.
const FLOOR = -60;

const STYLE = `
.levels { display: grid; gap: 3px; margin: 0.4rem 0; max-width: 28rem; }
.levels .meter { display: grid; grid-template-columns: 1.4rem 1fr 7.5rem; align-items: center; gap: 0.5rem;
  font-size: 0.75rem; }
.levels .bar { position: relative; height: 0.55rem; border-radius: 3px; overflow: hidden;
  background: linear-gradient(90deg, var(--ok, #1b9e5a) 75%, var(--warn, #c98a00) 85%, #d0342c 97%); }
.levels .rest { position: absolute; inset: 0 0 0 auto; background: var(--border, #d5dbe3); }
.levels .peak { position: absolute; top: 0; bottom: 0; width: 2px; background: var(--text, #000); }
.levels .db { font-variant-numeric: tabular-nums; text-align: right; }
.levels .silent { color: var(--warn, #c98a00); font-size: 0.8125rem; }
`;

let styled = false;
function addStyle() {
  if (styled) return;
  styled = true;
  document.head.append(el('style', {}, STYLE));
}

// The width of a level on the bar, in percent.
function width(db) {
  const v = Number(db);
  if (!Number.isFinite(v) || v <= FLOOR) return 0;
  return Math.min(100, ((v - FLOOR) / -FLOOR) * 100);
}

function dB(v) {
  return Number(v) <= -120 ? '−∞' : Number(v).toFixed(1);
}

function seconds(s) {
  const n = Math.floor(Number(s) || 0);
  return n >= 60 ? `${Math.floor(n / 60)} min ${n % 60} s` : `${n} s`;
}

// The meters of one path, or null when it has no levels now.
export function meters(level) {
  if (!level || !Array.isArray(level.peak) || level.peak.length === 0) return null;
  addStyle();
  const channels = level.peak.map((peak, i) => {
    const rms = (level.rms || [])[i];
    return el('div', { class: 'meter', dataset: { channel: String(i + 1), rms: String(rms), peak: String(peak) },
      title: `channel ${i + 1}: RMS ${dB(rms)} dBFS, peak ${dB(peak)} dBFS` },
    el('span', { class: 'muted' }, level.peak.length === 2 ? ['L', 'R'][i] : String(i + 1)),
    el('span', { class: 'bar' },
      el('span', { class: 'rest', style: `width: ${100 - width(rms)}%` }),
      el('span', { class: 'peak', style: `left: calc(${width(peak)}% - 2px)` })),
    el('span', { class: 'db muted' }, `${dB(rms)} / ${dB(peak)} dB`));
  });
  const silent = Number(level.silentFor) > 0;
  return el('div', { class: 'levels', dataset: { silentFor: String(level.silentFor || 0) } },
    channels,
    silent ? el('div', { class: 'silent' }, `no sound for ${seconds(level.silentFor)}`) : null);
}

// The "Open in player" button of a path, for an operator at this computer.
export function playerButton(name) {
  const session = currentSession();
  if (!session || !session.localClient) return null;
  return el('button', {
    class: 'open-player',
    type: 'button',
    title: 'Open this path in VLC or FFplay on this computer',
    async onclick(ev) {
      ev.target.disabled = true;
      try {
        const r = await api('/api/openplayer', { method: 'POST', body: { name, proto: 'rtsp' } });
        toast(`${name} opened in ${r.player}`);
      } catch (e) {
        toast(e.message, 'error');
      } finally {
        ev.target.disabled = false;
      }
    },
  }, 'Open in player');
}

// The levels of every metered path; none when they cannot be had.
export async function fetchLevels() {
  try {
    return (await api('/api/levels')).levels || {};
  } catch (e) {
    return {};
  }
}
