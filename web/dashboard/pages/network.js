// Network: every address an operator hands out to encoders and viewers. The
// home (public) address, detected by the server or set by hand, the relay
// VPS of the tunnel with its ports, this computer's LAN addresses, the
// WebRTC ports to open and each protocol's port. Refreshed every 10 s.
import { api, el, fill, formatTime } from '../app.js';

const PROTOCOLS = [['rtsp', 'RTSP'], ['rtmp', 'RTMP'], ['hls', 'HLS'], ['webrtc', 'WebRTC'], ['srt', 'SRT']];

function row(key, label, value, note) {
  return el('tr', { dataset: { key } }, el('th', {}, label),
    el('td', { class: 'mono net-value' }, value || el('span', { class: 'muted' }, '—')),
    el('td', { class: 'muted' }, note || ''));
}

function homeNote(n) {
  if (n.publicAddress) {
    return n.detectedIP && n.detectedIP !== n.publicAddress
      ? `set by hand; the server sees ${n.detectedIP}` : 'set by hand (publicAddress)';
  }
  if (n.detectError) return `detection failed: ${n.detectError}`;
  return n.detectedAtValid ? `detected ${formatTime(n.detectedAt)}` : 'not detected yet';
}

function render(root, n) {
  const eps = n.endpoints || {};
  const vpsPorts = n.vpsPorts || {};
  const lan = n.lan || [];
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Network'),
      el('span', { class: 'muted' }, n.localClient ? 'opened on this computer' : 'opened from another computer')),
    el('div', { class: 'card' }, el('h3', {}, 'Addresses'),
      el('table', { id: 'network-addresses' }, el('tbody', {},
        row('home', 'Home (public) address', n.home, homeNote(n)),
        n.detectError ? row('detectError', 'Last detection', el('span', { class: 'badge error' }, n.detectError),
          n.detectedIP ? `last detected address ${n.detectedIP}` : '') : null,
        row('vps', 'Relay VPS', n.vps, n.vps ? 'through the tunnel' : 'the tunnel is off'),
        row('lan', 'Local network', lan.join(', '), lan.length ? 'for devices in this building' : 'no LAN address'),
        row('webrtc', 'WebRTC ports', [n.webrtcUDPPort ? `${n.webrtcUDPPort}/udp` : '',
          n.webrtcTCPPort ? `${n.webrtcTCPPort}/tcp` : ''].filter(Boolean).join(', '), 'open these on the router')))),
    el('div', { class: 'card' }, el('h3', {}, 'Ports'),
      el('div', { class: 'table-wrap' }, el('table', { id: 'network-ports' },
        el('thead', {}, el('tr', {}, ['Protocol', 'State', 'Local port', 'Through the VPS'].map((h) => el('th', {}, h)))),
        el('tbody', {}, PROTOCOLS.filter(([k]) => eps[k]).map(([k, name]) => {
          const ep = eps[k];
          return el('tr', { dataset: { protocol: k } }, el('td', {}, name),
            el('td', {}, el('span', { class: `badge ${ep.enabled ? 'ok' : ''}` }, ep.enabled ? 'on' : 'off')),
            el('td', { class: 'mono' }, ep.port ? `${ep.port}/${ep.proto}` : '—'),
            el('td', { class: 'mono' }, vpsPorts[k] ? `${n.vps}:${vpsPorts[k]}` : el('span', { class: 'muted' }, '—')));
        }))))),
    n.vps && n.tunnelServices ? el('div', { class: 'muted', id: 'network-tunnel-services' },
      `Tunnelled services: ${n.tunnelServices.join(', ')}`) : null);
}

export default {
  id: 'network',
  title: 'Network',
  mount(root, page) {
    page.every(10000, async () => render(root, await api('/api/network')));
  },
};
