// Outputs: the mosaic (every chosen stream in one labelled picture,
// published as the path "multiview") and links to the streams, each with a
// QR code that a phone or a player can pick up from the screen.
import { api, el, fill, formatAge, toast } from '../app.js';

const STATES = {
  off: ['badge', 'off'],
  starting: ['badge warn', 'starting'],
  running: ['badge ok', 'running'],
  restarting: ['badge warn', 'restarting'],
  error: ['badge error', 'error'],
};

// The links to path `name` on this server, one per protocol that is on,
// with the host the browser used.
function links(endpoints, name) {
  const host = location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname;
  const out = [];
  const e = endpoints || {};
  if (e.rtsp && e.rtsp.enabled) out.push(['RTSP', `${e.rtsp.scheme}://${host}:${e.rtsp.port}/${name}`]);
  if (e.srt && e.srt.enabled) out.push(['SRT', `srt://${host}:${e.srt.port}?streamid=read:${name}`]);
  if (e.rtmp && e.rtmp.enabled) out.push(['RTMP', `${e.rtmp.scheme}://${host}:${e.rtmp.port}/${name}`]);
  if (e.hls && e.hls.enabled) out.push(['HLS', `${e.hls.scheme}://${host}:${e.hls.port}/${name}/index.m3u8`]);
  return out;
}

function statusView(o) {
  const s = o.status || {};
  const [cls, word] = STATES[s.state] || ['badge', s.state || 'off'];
  const facts = [el('span', { id: 'mosaic-state', class: cls }, word)];
  if (s.encoder) {
    facts.push(el('span', { id: 'mosaic-encoder', class: 'badge' },
      `${s.encoder} (${s.hardware ? 'graphics card' : 'processor'})`));
  }
  if (s.state === 'running' && s.since) facts.push(el('span', { class: 'muted' }, `for ${formatAge(s.since)}`));
  if (s.failures > 0) facts.push(el('span', { class: 'muted' }, `${s.failures} failed starts`));
  facts.push(el('span', { id: 'mosaic-online', class: o.online ? 'badge ok' : 'badge' },
    o.online ? 'multiview online' : 'multiview offline'));
  return el('div', {},
    el('div', { class: 'badges' }, ...facts),
    s.error ? el('p', { id: 'mosaic-error', class: 'error-text' }, s.error) : null,
    (s.tiles || []).length ? el('p', { class: 'muted' }, 'Tiles: ',
      s.tiles.map((t, i) => [i ? ', ' : '', `${t.label || t.name}${t.online ? '' : ' (offline)'}`])) : null);
}

function render(root, st, actions) {
  const o = st.outputs;
  const form = st.form;
  const byName = new Map(o.sources.map((s) => [s.name, s]));
  const video = o.sources.filter((s) => s.kind !== 'audio');
  const chosen = new Set(form.sources);
  const sourceBoxes = video.map((s) => el('label', { class: 'mosaic-source' },
    el('input', { type: 'checkbox', value: s.name, checked: chosen.has(s.name),
      onchange: (ev) => actions.toggle(s.name, ev.target.checked) }),
    ` ${s.label || s.name}`, s.label ? el('span', { class: 'muted' }, ` (${s.name})`) : null,
    s.online ? null : el('span', { class: 'muted' }, ' offline')));
  const order = form.sources.length ? form.sources.map((n) => (byName.get(n) || { name: n }).label || n)
    : ['every stream, by name'];
  const linkList = links(st.endpoints, o.path);
  const qrText = st.qr || (linkList[0] && linkList[0][1]) || '';
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Outputs')),
    el('div', { class: 'card', id: 'mosaic-card' },
      el('h3', {}, 'Mosaic'),
      el('p', { class: 'muted' }, `Every chosen stream in one picture with its name, published as the stream ` +
        `"${o.path}" that any player or output can take. Up to ${o.maxTiles} streams; a stream that is off ` +
        'shows OFFLINE.'),
      statusView(o),
      el('div', { class: 'actions', style: 'justify-content:flex-start;flex-wrap:wrap;margin:12px 0' },
        el('label', {}, el('input', { id: 'mosaic-on', type: 'checkbox', checked: form.on,
          onchange: (ev) => { form.on = ev.target.checked; } }), ' On'),
        el('label', {}, 'Size ', el('select', { id: 'mosaic-size', 'aria-label': 'Size',
          onchange: (ev) => { form.size = ev.target.value; } },
        ...o.sizes.map((z) => el('option', { value: z, selected: z === form.size }, z)))),
        el('label', {}, 'Sound ', el('select', { id: 'mosaic-sound', 'aria-label': 'Sound',
          onchange: (ev) => { form.sound = ev.target.value; } },
        el('option', { value: '' }, '(none)'),
        ...o.sources.map((s) => el('option', { value: s.name, selected: s.name === form.sound },
          s.label || s.name))))),
      el('p', {}, 'Streams, in this order: ', el('span', { id: 'mosaic-order' }, order.join(', '))),
      el('div', { class: 'mosaic-sources', style: 'display:grid;grid-template-columns:repeat(auto-fill,' +
        'minmax(220px,1fr));gap:6px;margin-bottom:12px' }, ...sourceBoxes),
      el('div', { class: 'actions' },
        el('button', { id: 'mosaic-save', type: 'button', class: 'primary', onclick: actions.save }, 'Save'))),
    el('div', { class: 'card', id: 'links-card' },
      el('h3', {}, `Links to "${o.path}"`),
      linkList.length ? el('div', { style: 'display:flex;gap:16px;flex-wrap:wrap;align-items:flex-start' },
        el('ul', { class: 'links', style: 'list-style:none;padding:0;margin:0' },
          ...linkList.map(([proto, url]) => el('li', { style: 'margin-bottom:6px' },
            el('button', { type: 'button', class: url === qrText ? 'primary' : '',
              onclick: () => actions.qr(url) }, proto), ' ', el('code', {}, url)))),
        qrText ? el('img', { id: 'qr-image', width: 280, height: 280, alt: `QR code of ${qrText}`,
          src: `/api/outputs/qr.png?text=${encodeURIComponent(qrText)}` }) : null)
        : el('p', { class: 'muted' }, 'No protocol that players read is on.')));
}

export default {
  id: 'outputs',
  title: 'Outputs',
  mount(root, page) {
    const st = { outputs: null, endpoints: null, form: null, qr: '' };
    const actions = {
      toggle(name, on) {
        const f = st.form;
        f.sources = f.sources.filter((n) => n !== name);
        if (on) f.sources.push(name);
        render(root, st, actions);
      },
      qr(url) {
        st.qr = url;
        render(root, st, actions);
      },
      async save() {
        try {
          const r = await api('/api/outputs/mosaic', { method: 'POST', body: st.form });
          st.form = { ...r.settings, sources: [...r.settings.sources] };
          st.outputs.settings = r.settings;
          render(root, st, actions);
          toast(r.settings.on ? 'mosaic saved: it starts in a few seconds' : 'mosaic saved', 'ok');
        } catch (e) { toast(e.message, 'error'); }
      },
    };
    let shown = '';
    page.every(2000, async () => {
      const [o, ov] = await Promise.all([api('/api/outputs'), st.endpoints ? null : api('/api/overview')]);
      if (ov) st.endpoints = ov.endpoints;
      st.outputs = o;
      if (!st.form) st.form = { ...o.settings, sources: [...o.settings.sources] };
      // Re-rendered only when something changed, so that open menus stay.
      const now = JSON.stringify([o.status, o.online, o.sources]);
      if (now !== shown) {
        shown = now;
        render(root, st, actions);
      }
    });
  },
};
