// NDI: each configured path can be sent out as an NDI source (with its
// format, how long the last picture is held when the feed stops, an audio
// delay, a backup path and a slate for no signal), can take an NDI source
// from the network as its feed, and can carry its own slate picture. The
// status card shows the NDI runtime and the outputs, checks the runtime
// and ffmpeg on demand ("Detect", "Refresh") and runs the loopback test.
import { REQUEST_ORIGIN_WORD, APIError, api, el, fill, toast } from '../app.js';

// The NDI settings of a path as the form holds them.
function formOf(p) {
  return {
    enabled: p.ndi, format: p.ndiFormat || 'source', offlineHold: p.ndiOfflineHold, audioDelay: p.ndiAudioDelay,
    backup: p.ndiBackup, slateOn: p.ndiSlateOn, slateTitle: p.ndiSlateTitle, slateText: p.ndiSlateText,
  };
}

// Uploads a picture as the request body itself.
async function upload(name, file) {
  const res = await fetch(`/api/streampaths/slate?name=${encodeURIComponent(name)}`, {
    method: 'POST', body: file, credentials: 'same-origin', cache: 'no-store',
    headers: { 'X-Requested-With': REQUEST_ORIGIN_WORD, 'Content-Type': file.type || 'application/octet-stream' },
  });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new APIError((data && data.error) || `request failed (${res.status})`, res.status);
}

function field(label, input) { return el('label', { class: 'field' }, el('span', {}, label), input); }

function outputCard(p, ctx) {
  const f = formOf(p);
  const id = (k) => `ndi-${k}-${p.name.replace(/[^A-Za-z0-9_-]/g, '_')}`;
  const enabled = el('input', { type: 'checkbox', class: 'ndi-enabled', id: id('enabled'), checked: f.enabled });
  const format = el('select', { class: 'ndi-format', 'aria-label': 'Format' },
    ctx.formats.map((n) => el('option', { value: n, selected: n === f.format }, n === 'source' ? 'as the source' : n)));
  const hold = el('input', { class: 'ndi-hold', value: f.offlineHold, placeholder: '2s', 'aria-label': 'Hold' });
  const delay = el('input', { class: 'ndi-delay', value: f.audioDelay, placeholder: '0s', 'aria-label': 'Audio delay' });
  const backup = el('select', { class: 'ndi-backup', 'aria-label': 'Backup' }, el('option', { value: '' }, 'none'),
    ctx.names.filter((n) => n !== p.name).map((n) => el('option', { value: n, selected: n === f.backup }, n)));
  const slateOn = el('input', { type: 'checkbox', class: 'ndi-slate-on', checked: f.slateOn });
  const title = el('input', { class: 'ndi-slate-title', value: f.slateTitle, maxlength: 200, placeholder: 'standard' });
  const text = el('input', { class: 'ndi-slate-text', value: f.slateText, maxlength: 200, placeholder: 'standard' });
  const save = async (e) => {
    e.preventDefault();
    const now = {
      enabled: enabled.checked, format: format.value, offlineHold: hold.value, audioDelay: delay.value,
      backup: backup.value, slateOn: slateOn.checked, slateTitle: title.value, slateText: text.value,
    };
    // Only what changed: the server logs each change.
    const body = { name: p.name };
    for (const [k, v] of Object.entries(now)) if (v !== f[k]) body[k] = v;
    try {
      await api('/api/streampaths/ndi', { method: 'POST', body });
      toast(`NDI output of ${p.name} saved`, 'ok');
      ctx.dirty.delete(p.name);
      ctx.reload();
    } catch (err) { toast(err.message, 'error'); }
  };
  const form = el('form', { class: 'ndi-output', onsubmit: save, oninput: () => ctx.dirty.add(p.name) },
    el('label', { class: 'switch' }, enabled, el('span', {}, 'Send as NDI source'),
      el('span', { class: 'muted mono ndi-name' }, p.ndiName)),
    el('div', { class: 'ndi-grid' },
      field('Format', format), field('Hold after the feed stops', hold), field('Audio delay', delay),
      field('Backup path', backup)),
    el('label', { class: 'switch' }, slateOn, el('span', {}, 'Slate when there is no signal')),
    el('div', { class: 'ndi-grid' }, field('Slate title', title), field('Slate message', text)),
    el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'primary ndi-save' }, 'Save')));
  return form;
}

function inputCard(p, ctx) {
  // Only a path that takes its feed from publishers can take one from NDI.
  if (p.source !== 'publisher' && !p.ndiInput) {
    return el('div', { class: 'ndi-input' }, el('h4', {}, 'Receive an NDI source'),
      el('p', { class: 'muted' }, 'This path receives its feed from elsewhere.'));
  }
  const pick = el('select', { class: 'ndi-source', 'aria-label': 'NDI source' },
    el('option', { value: '' }, ctx.sources.length ? 'choose a source' : 'no sources listed'),
    ctx.sources.map((s) => el('option', { value: s, selected: s === p.ndiInput }, s)));
  const send = async (source) => {
    try {
      await api('/api/streampaths/ndiinput', { method: 'POST', body: { name: p.name, source } });
      toast(source ? `${p.name} receives ${source}` : `${p.name} no longer receives NDI`, 'ok');
      ctx.reload();
    } catch (err) { toast(err.message, 'error'); }
  };
  return el('div', { class: 'ndi-input' },
    el('h4', {}, 'Receive an NDI source'),
    p.ndiInput ? el('p', { class: 'ndi-receiving' }, 'Receiving ', el('strong', {}, p.ndiInput)) : null,
    el('div', { class: 'row-actions start' }, pick,
      el('button', { type: 'button', class: 'ndi-receive', onclick: () => pick.value && send(pick.value) }, 'Receive'),
      p.ndiInput ? el('button', { type: 'button', class: 'ndi-stop', onclick: () => send('') }, 'Stop') : null));
}

function slateCard(p, ctx) {
  const file = el('input', { type: 'file', class: 'ndi-slate-file', accept: 'image/png,image/jpeg', hidden: true });
  file.addEventListener('change', async () => {
    if (!file.files.length) return;
    try {
      await upload(p.name, file.files[0]);
      toast(`new slate picture for ${p.name}`, 'ok');
      ctx.reload();
    } catch (err) { toast(err.message, 'error'); }
    file.value = '';
  });
  const standard = async () => {
    try {
      await api(`/api/streampaths/slate?name=${encodeURIComponent(p.name)}&remove=1`, { method: 'POST' });
      toast(`${p.name} shows the standard slate`, 'ok');
      ctx.reload();
    } catch (err) { toast(err.message, 'error'); }
  };
  // The address carries the picture's time: a new picture, a new address.
  const picture = p.ndiSlate
    ? el('img', { class: 'ndi-slate-img', alt: `Slate of ${p.name}`,
      src: `/api/streampaths/slate?name=${encodeURIComponent(p.name)}&v=${encodeURIComponent(p.ndiSlate)}` })
    : el('div', { class: 'ndi-slate-none muted' }, 'standard slate');
  return el('div', { class: 'ndi-slate' },
    el('h4', {}, 'Slate picture'), picture, file,
    el('div', { class: 'row-actions start' },
      el('button', { type: 'button', class: 'ndi-slate-upload', onclick: () => file.click() }, 'Upload PNG or JPEG'),
      p.ndiSlate ? el('button', { type: 'button', class: 'ndi-slate-standard', onclick: standard }, 'Standard slate')
        : null));
}

function pathCard(p, ctx) {
  return el('article', { class: 'card ndi-path', dataset: { path: p.name } },
    el('div', { class: 'path-head' }, el('h3', { class: 'mono' }, p.name),
      p.label ? el('span', { class: 'muted' }, p.label) : null, el('span', { class: 'spacer' }),
      p.ndi ? el('span', { class: 'badge ok' }, 'NDI out') : null,
      p.ndiInput ? el('span', { class: 'badge accent' }, 'NDI in') : null),
    el('div', { class: 'ndi-columns' }, outputCard(p, ctx), el('div', { class: 'ndi-side' }, inputCard(p, ctx),
      slateCard(p, ctx))));
}

function detectionText(d) {
  if (!d || !Object.keys(d).length) return 'nothing detected';
  const parts = [];
  if (d.runtime) parts.push(d.runtime.found ? `runtime ${d.runtime.version || ''} at ${d.runtime.path || ''}`
    : `no runtime${d.runtime.error ? `: ${d.runtime.error}` : ''}`);
  if (d.ffmpeg) parts.push(d.ffmpeg.found ? `ffmpeg ${d.ffmpeg.version || ''}` : 'no ffmpeg');
  return parts.length ? parts.join(', ') : JSON.stringify(d);
}

function statusCard(status, ctx) {
  const s = status || {};
  const outputs = Array.isArray(s.outputs) ? s.outputs : [];
  const detect = async (how) => {
    ctx.detection.textContent = 'checking…';
    try {
      const r = await api(`/api/ndi?detect=${how}`);
      ctx.detection.textContent = detectionText(r.detection);
    } catch (err) { ctx.detection.textContent = err.message; }
  };
  const test = async (button) => {
    button.disabled = true;
    ctx.testResult.textContent = 'sending a test source and receiving it back…';
    ctx.testResult.className = 'ndi-test-result muted';
    try {
      const r = await api('/api/ndi/test', { method: 'POST' });
      ctx.testResult.textContent = r.ok
        ? `received "${r.source}" (${r.width}x${r.height}, ${Number(r.fps).toFixed(2)} fps)`
        : `failed: ${r.error || 'no pictures came back'}`;
      ctx.testResult.className = `ndi-test-result ${r.ok ? 'ok' : 'error'}`;
    } catch (err) {
      ctx.testResult.textContent = `failed: ${err.message}`;
      ctx.testResult.className = 'ndi-test-result error';
    }
    button.disabled = false;
  };
  return el('div', { class: 'card ndi-status', id: 'ndi-status' },
    el('div', { class: 'path-head' }, el('h3', {}, 'NDI'),
      el('span', { class: `badge ${s.enabled ? 'ok' : ''}` }, s.enabled ? 'running' : 'off'),
      s.supported === false ? el('span', { class: 'badge warn' }, 'not supported here') : null,
      el('span', { class: 'muted' }, s.runtime ? `runtime ${s.runtime}` : 'runtime not loaded'),
      el('span', { class: 'spacer' }),
      el('span', { class: 'muted' }, outputs.length === 1 ? '1 output' : `${outputs.length} outputs`)),
    el('div', { class: 'row-actions start' },
      el('button', { type: 'button', id: 'ndi-detect', onclick: () => detect('1') }, 'Detect'),
      el('button', { type: 'button', id: 'ndi-refresh', onclick: () => detect('refresh') }, 'Refresh'),
      el('button', { type: 'button', id: 'ndi-test', onclick: (e) => test(e.currentTarget) }, 'Test NDI'),
      el('button', { type: 'button', id: 'ndi-look', onclick: () => ctx.lookForSources() }, 'Look for NDI sources')),
    ctx.detection, ctx.testResult, ctx.sourcesNote);
}

export default {
  id: 'ndi',
  title: 'NDI',
  mount(root, page) {
    const head = el('div', { class: 'view-head' }, el('h2', {}, 'NDI'));
    const statusSlot = el('div');
    const list = el('div', { class: 'ndi-paths', id: 'ndi-paths' });
    const ctx = {
      formats: ['source'], names: [], sources: [], dirty: new Set(), cards: new Map(),
      detection: el('p', { class: 'ndi-detection muted', id: 'ndi-detection' }),
      testResult: el('p', { class: 'ndi-test-result muted', id: 'ndi-test-result' }),
      sourcesNote: el('p', { class: 'ndi-sources-note muted', id: 'ndi-sources-note' }),
      reload: () => refresh.now(),
      async lookForSources() {
        ctx.sourcesNote.textContent = 'looking for NDI sources…';
        try {
          const r = await api('/api/ndi/sources');
          ctx.sources = r.sources || [];
          ctx.sourcesNote.textContent = `${ctx.sources.length} NDI source${ctx.sources.length === 1 ? '' : 's'} found`
            + (r.error ? ` (${r.error})` : '');
          ctx.cards.clear();
          refresh.now();
        } catch (err) { ctx.sourcesNote.textContent = err.message; }
      },
    };
    fill(root, head, statusSlot, list);
    const refresh = page.every(5000, async () => {
      const [ndi, paths] = await Promise.all([api('/api/ndi'), api('/api/streampaths')]);
      ctx.formats = ndi.formats || ['source'];
      fill(statusSlot, statusCard(ndi.status, ctx));
      const items = paths.items || [];
      ctx.names = items.map((p) => p.name);
      // A card is built again only when its path changed and the operator
      // is not editing it.
      const cards = items.map((p) => {
        const key = JSON.stringify([p, ctx.names, ctx.sources, ctx.formats]);
        const old = ctx.cards.get(p.name);
        if (old && (old.key === key || ctx.dirty.has(p.name))) return old.node;
        const node = pathCard(p, ctx);
        ctx.cards.set(p.name, { key, node });
        return node;
      });
      fill(list, cards.length ? cards : el('p', { class: 'empty' }, 'No paths yet: add one on the Stream paths page.'));
    });
  },
};
