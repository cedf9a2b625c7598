// Overview: version and uptime, the protocol servers and their listeners,
// how clients reach each protocol, the tunnel, and the counts of log lines
// and events. Refreshed every 3 s; the page reloads itself when the server
// runs another version than the one it was loaded with.
import { api, el, fill, formatAge, formatTime, onOverview } from '../app.js';

const ENDPOINTS = [['rtsp', 'RTSP'], ['rtmp', 'RTMP'], ['hls', 'HLS'], ['webrtc', 'WebRTC'], ['srt', 'SRT']];
const LEVELS = ['error', 'warn', 'info', 'debug'];

function counts(title, map) {
  const total = LEVELS.reduce((n, l) => n + (Number(map && map[l]) || 0), 0);
  return el('div', { class: 'card' },
    el('h3', {}, title),
    el('div', { class: 'stat' }, String(total)),
    el('div', { class: 'badges' }, LEVELS.filter((l) => map && map[l]).map((l) =>
      el('span', { class: `badge ${l === 'error' ? 'error' : l === 'warn' ? 'warn' : ''}` }, `${map[l]} ${l}`))));
}

function address(ep) {
  const host = location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname;
  return `${ep.scheme}://${host}:${ep.port}/`;
}

function render(root, o) {
  const tunnel = o.tunnel || {};
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Overview'), el('span', { class: 'spacer' }),
      el('span', { class: 'muted', id: 'overview-version' }, `VELM Live ${o.version}`)),
    el('div', { class: 'cards' },
      el('div', { class: 'card' }, el('h3', {}, 'Running for'),
        el('div', { class: 'stat', id: 'overview-uptime' }, formatAge(o.started)),
        el('div', { class: 'muted' }, `since ${formatTime(o.started)}`)),
      counts('Log lines', o.logCounts),
      counts('Events', o.events),
      el('div', { class: 'card' }, el('h3', {}, 'Tunnel'),
        el('div', { class: 'stat' }, tunnel.enabled ? 'On' : 'Off'),
        el('div', { class: 'muted' }, tunnel.enabled ? `${tunnel.server} · ${tunnel.protocol}` : 'not running'))),
    el('div', { class: 'card' }, el('h3', {}, 'Servers'),
      el('div', { class: 'table-wrap' }, el('table', { id: 'overview-servers' },
        el('thead', {}, el('tr', {}, el('th', {}, 'Server'), el('th', {}, 'State'), el('th', {}, 'Listeners'))),
        el('tbody', {}, (o.servers || []).map((s) => el('tr', { dataset: { server: s.name } },
          el('td', {}, s.name),
          el('td', {}, el('span', { class: `badge ${s.enabled ? 'ok' : ''}` }, s.enabled ? 'on' : 'off')),
          el('td', { class: 'mono' }, s.listeners.join(', ')))))))),
    el('div', { class: 'card' }, el('h3', {}, 'How clients connect'),
      el('div', { class: 'table-wrap' }, el('table', {},
        el('thead', {}, el('tr', {}, el('th', {}, 'Protocol'), el('th', {}, 'Address'), el('th', {}, 'Transport'))),
        el('tbody', {}, ENDPOINTS.filter(([k]) => o.endpoints && o.endpoints[k]).map(([k, name]) => {
          const ep = o.endpoints[k];
          return el('tr', {}, el('td', {}, name),
            el('td', { class: 'mono' }, ep.enabled ? address(ep) + '<path>' : el('span', { class: 'muted' }, 'off')),
            el('td', {}, ep.proto.toUpperCase()));
        }))))),
    (tunnel.proxies && tunnel.proxies.length) ? el('div', { class: 'card' }, el('h3', {}, 'Tunnel services'),
      el('table', {}, el('tbody', {}, tunnel.proxies.map((p) => el('tr', {},
        el('td', {}, p.name), el('td', {}, p.type), el('td', { class: 'mono' }, p.remote),
        el('td', {}, el('span', { class: `badge ${p.error ? 'error' : 'ok'}` }, p.error || p.phase))))))) : null);
}

export default {
  id: 'overview',
  title: 'Overview',
  mount(root, page) {
    let version = null;
    page.every(3000, async () => {
      const o = await api('/api/overview');
      if (version === null) version = o.version;
      else if (o.version !== version) { location.reload(); return; }
      onOverview(o);
      render(root, o);
    });
  },
};
