// The recorder panel's health: the rate at which the recordings are being
// written, the free space and the recording time it leaves, and each path's
// warning ("Not writing: ...", "Unstable: ..."), from the panel's "health".
import { el, formatBytes } from '../app.js';

// "59 min", "1 h 40 min": whole minutes and hours.
function left(seconds) {
  const m = Math.floor(seconds / 60);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
}

// The line above the paths.
export function healthBar(h) {
  if (!h) return null;
  const writing = h.rate > 0;
  const low = writing && h.secondsLeft < 2 * 3600;
  return [
    el('span', { id: 'rec-rate' }, writing ? `Writing ${(h.rate * 8 / 1e6).toFixed(1)} Mbit/s`
      : 'Nothing is being written'),
    h.free ? el('span', { id: 'rec-free', class: 'muted' }, `${formatBytes(h.free)} free`) : null,
    writing ? el('span', { id: 'rec-left', class: low ? 'warn-text' : '' },
      `about ${left(h.secondsLeft)} of recording left`) : null,
  ];
}

// A path's warning, under its state; none without a problem.
export function healthWarning(h, name) {
  const w = h && h.warnings && h.warnings[name];
  return w ? el('span', { class: 'rec-warning', role: 'alert' }, w) : null;
}
