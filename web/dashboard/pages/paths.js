// Live paths: every path of the server, online or not, with its tracks and
// who watches it (the viewers, HLS readers of one browser folded into one
// row), the level meters of a path with sound and the button of the external
// player. Refreshed every 2 s.
import { api, el, fill, formatAge, formatBytes } from '../app.js';
import { fetchLevels, meters, playerButton } from './levels.js';
import { hasVideo, liveThumb } from './live_thumbs.js';

const SOURCE_NAMES = {
  rtspSession: 'RTSP publisher', rtspsSession: 'RTSPS publisher', rtmpConn: 'RTMP publisher',
  rtmpsConn: 'RTMPS publisher', srtConn: 'SRT publisher', webRTCSession: 'WebRTC publisher',
  hlsSource: 'HLS source', rtspSource: 'RTSP source', rtmpSource: 'RTMP source', srtSource: 'SRT source',
  udpSource: 'UDP source', rpiCameraSource: 'camera', redirect: 'redirect',
};

function codecs(p) {
  const list = (p.tracks2 && p.tracks2.length) ? p.tracks2.map((t) => t.codec) : (p.tracks || []);
  return list.length ? list.map((c) => el('span', { class: 'badge' }, c)) : el('span', { class: 'muted' }, '—');
}

function viewerRows(rows) {
  if (!rows.length) return el('div', { class: 'muted viewers-none' }, 'nobody watches');
  return el('table', { class: 'viewers' },
    el('thead', {}, el('tr', {}, ['Protocol', 'Viewer', 'Program', 'Watching for', 'Sessions', 'Sent']
      .map((h) => el('th', {}, h)))),
    el('tbody', {}, rows.map((v) => el('tr', { class: 'viewer', dataset: { protocol: v.protocol } },
      el('td', {}, el('span', { class: 'badge accent' }, v.protocol)),
      el('td', { class: 'mono' }, v.host),
      el('td', { class: 'ua' }, v.userAgent || el('span', { class: 'muted' }, '—')),
      el('td', {}, formatAge(v.since)),
      el('td', { class: 'sessions' }, String(v.sessions)),
      el('td', {}, formatBytes(v.bytesSent))))));
}

function render(root, paths, viewers, levels) {
  const byPath = new Map();
  for (const v of viewers.items || []) {
    if (!byPath.has(v.path)) byPath.set(v.path, []);
    byPath.get(v.path).push(v);
  }
  const items = paths.items || [];
  const online = items.filter((p) => p.online).length;
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Live paths'),
      el('span', { class: 'muted' }, `${online} of ${items.length} online`)),
    items.length === 0 ? el('div', { class: 'card empty' }, 'No paths yet: publish a stream to this server.') : null,
    items.map((p) => el('div', { class: 'card path', dataset: { path: p.name, online: p.online ? 'yes' : 'no' } },
      el('div', { class: 'path-head' },
        el('span', { class: `dot ${p.online ? 'on' : ''}` }),
        el('h3', { class: 'path-name' }, p.name),
        el('span', { class: `badge state ${p.online ? 'ok' : ''}` }, p.online ? 'online' : 'offline'),
        p.source ? el('span', { class: 'muted' }, SOURCE_NAMES[p.source.type] || p.source.type) : null,
        el('span', { class: 'spacer' }),
        p.online ? playerButton(p.name) : null,
        el('span', { class: 'tracks' }, codecs(p))),
      p.online && hasVideo(p) ? liveThumb(p.name, !root.hidden) : null,
      p.online ? meters(levels[p.name]) : null,
      el('div', { class: 'path-stats muted' },
        p.online ? `online for ${formatAge(p.onlineTime)} · ` : '',
        `received ${formatBytes(p.inboundBytes)} · sent ${formatBytes(p.outboundBytes)} · `,
        `${(viewers.counts && viewers.counts[p.name]) || 0} viewers`),
      viewerRows(byPath.get(p.name) || []))));
}

export default {
  id: 'paths',
  title: 'Live paths',
  mount(root, page) {
    page.every(2000, async () => {
      const [paths, viewers, levels] = await Promise.all([api('/api/paths'), api('/api/viewers'), fetchLevels()]);
      render(root, paths, viewers, levels);
    });
  },
};
