// Stream paths: the paths of the configuration, each with its label, where
// its stream comes from and whether encoders need a stream key. Adds a path
// (name and label), changes a label, removes a path after a confirmation,
// and generates or removes a stream key (a new key is shown once). The
// reconnecting slate of a live path is switched on and off here: with it
// on, viewers stay connected when the feed drops and see a slate until it
// is back. Every change is live at once and written into the configuration
// file. Inputs (capture devices, sound devices, NDI sources, media files)
// are added with their wizard and tuned with their settings. Refreshed
// every 5 s.
import { api, el, fill, toast } from '../app.js';
import { inputSettings, inputWizard } from './inputs.js';

const INPUT_KINDS = new Set(['camera', 'sdi', 'audio', 'ndi', 'media']);

const KINDS = {
  phone: 'phone camera', ndi: 'NDI input', media: 'media file', sdi: 'SDI card', camera: 'camera', audio: 'sound input',
};

function source(p) {
  if (p.kind) return KINDS[p.kind] || p.kind;
  if (p.source === 'publisher') return 'encoders publish';
  if (p.source === 'edge') return 'VPS edge';
  return p.source;
}

// Whether encoders publish to the path (only then does a key apply).
function takesEncoders(p) { return p.source === 'publisher' || p.source === 'edge'; }

// A modal dialog built from its parts; resolves with the value of the
// button that closed it ('' for Escape).
function ask(id, title, body, buttons) {
  const old = document.getElementById(id);
  if (old) old.remove();
  const dialog = el('dialog', { id, class: 'dialog' }, el('h2', {}, title), body,
    el('div', { class: 'actions' }, buttons.map((b) => el('button', {
      type: 'button', id: b.id, class: b.class || null, onclick: () => dialog.close(b.value),
    }, b.text))));
  document.body.append(dialog);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => { dialog.remove(); resolve(dialog.returnValue); });
    dialog.showModal();
  });
}

async function relabel(p, refresh) {
  const input = el('input', { id: 'streampaths-label-input', value: p.label, maxlength: 80, 'aria-label': 'Label' });
  const wait = ask('streampaths-label-dialog', `Label of ${p.name}`, el('label', { class: 'field' },
    el('span', {}, 'Label'), input), [
    { id: 'streampaths-label-cancel', text: 'Cancel', value: '' },
    { id: 'streampaths-label-save', text: 'Save', value: 'save', class: 'primary' },
  ]);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') document.getElementById('streampaths-label-save').click();
  });
  input.select();
  if (await wait !== 'save') return;
  try {
    await api('/api/streampaths', { method: 'PATCH', body: { name: p.name, label: input.value } });
    toast(`label of ${p.name} changed`, 'ok');
  } catch (e) { toast(e.message, 'error'); }
  refresh.now();
}

async function remove(p, refresh) {
  const answer = await ask('streampaths-delete-dialog', `Remove ${p.name}?`,
    el('p', {}, 'The path leaves the configuration: its feed stops and its viewers are cut off.'), [
      { id: 'streampaths-delete-cancel', text: 'Cancel', value: '' },
      { id: 'streampaths-delete-confirm', text: 'Remove', value: 'remove', class: 'danger' },
    ]);
  if (answer !== 'remove') return;
  try {
    await api(`/api/streampaths?name=${encodeURIComponent(p.name)}`, { method: 'DELETE' });
    toast(`${p.name} removed`, 'ok');
  } catch (e) { toast(e.message, 'error'); }
  refresh.now();
}

async function streamKey(p, drop, refresh) {
  if (drop) {
    const answer = await ask('streampaths-unkey-dialog', `Remove the stream key of ${p.name}?`,
      el('p', {}, 'Anyone who reaches this server can then publish to the path.'), [
        { id: 'streampaths-unkey-cancel', text: 'Cancel', value: '' },
        { id: 'streampaths-unkey-confirm', text: 'Remove the key', value: 'remove', class: 'danger' },
      ]);
    if (answer !== 'remove') return;
  }
  let key = '';
  try {
    key = (await api('/api/streampaths/key', { method: 'POST', body: { name: p.name, remove: drop } })).publishKey;
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  refresh.now();
  if (drop) {
    toast(`${p.name} takes every encoder now`, 'ok');
    return;
  }
  // Shown this once: the table keeps only that there is a key.
  const code = el('code', { id: 'streampaths-key', class: 'key' }, key);
  await ask('streampaths-key-dialog', `Stream key of ${p.name}`, [
    el('p', {}, 'Give this key to the encoder, as its password, its token or "?key=" in its address:'),
    code,
    el('p', { class: 'muted' }, 'It is shown only now. Generate a new one if it gets lost.'),
  ], [
    { id: 'streampaths-key-copy', text: 'Copy', value: 'copy' },
    { id: 'streampaths-key-close', text: 'Done', value: 'done', class: 'primary' },
  ]).then((v) => {
    if (v === 'copy' && navigator.clipboard) navigator.clipboard.writeText(key).catch(() => {});
  });
}

// The slate switch: on copies the live feed's format (the server refuses
// when the feed is not live); making the slate video takes a few seconds.
async function slate(p, input, refresh) {
  const enabled = input.checked;
  input.disabled = true;
  try {
    await api('/api/streampaths/placeholder', { method: 'POST', body: { name: p.name, enabled } });
    toast(enabled ? `${p.name} shows a slate when its feed drops` : `slate of ${p.name} off`, 'ok');
  } catch (e) {
    input.checked = !enabled;
    toast(e.message, 'error');
  }
  input.disabled = false;
  refresh.now();
}

function slateCell(p, refresh) {
  const input = el('input', { type: 'checkbox', class: 'slate-switch', checked: p.placeholder,
    'aria-label': `Reconnecting slate of ${p.name}` });
  input.addEventListener('change', () => slate(p, input, refresh));
  return el('label', { class: 'switch', title: p.placeholder ? p.placeholderTracks : 'Off: viewers are cut off when the feed drops' },
    input, el('span', {}, p.placeholder ? 'on' : 'off'));
}

function row(p, refresh) {
  const keyed = p.publishKey !== '';
  return el('tr', { class: 'streampath', dataset: { path: p.name, keyed: keyed ? 'yes' : 'no' } },
    el('td', { class: 'mono name' }, p.name),
    el('td', { class: 'label' }, p.label || el('span', { class: 'muted' }, '—')),
    el('td', {}, source(p)),
    el('td', { class: 'key-state' }, takesEncoders(p)
      ? el('span', { class: `badge ${keyed ? 'ok' : ''}` }, keyed ? 'key required' : 'open')
      : el('span', { class: 'muted' }, '—')),
    el('td', { class: 'slate' }, slateCell(p, refresh)),
    el('td', { class: 'row-actions' },
      el('button', { type: 'button', class: 'relabel', onclick: () => relabel(p, refresh) }, 'Label'),
      INPUT_KINDS.has(p.kind) ? el('button', { type: 'button', class: 'input-settings',
        onclick: () => inputSettings(p, refresh).catch((e) => toast(e.message, 'error')) }, 'Input') : null,
      takesEncoders(p) ? el('button', { type: 'button', class: 'key-generate', onclick: () => streamKey(p, false, refresh) },
        keyed ? 'New key' : 'Add key') : null,
      keyed ? el('button', { type: 'button', class: 'key-remove', onclick: () => streamKey(p, true, refresh) },
        'Remove key') : null,
      el('button', { type: 'button', class: 'delete danger-text', onclick: () => remove(p, refresh) }, 'Remove')));
}

export default {
  id: 'streampaths',
  title: 'Stream paths',
  mount(root, page) {
    const name = el('input', { id: 'streampaths-name', required: true, placeholder: 'cam1', 'aria-label': 'Name',
      autocomplete: 'off' });
    const label = el('input', { id: 'streampaths-label', maxlength: 80, placeholder: 'Front camera',
      'aria-label': 'Label', autocomplete: 'off' });
    const body = el('tbody');
    const count = el('span', { class: 'muted' });
    const add = async (e) => {
      e.preventDefault();
      try {
        await api('/api/streampaths', { method: 'POST', body: { name: name.value, label: label.value } });
        toast(`${name.value.trim()} added`, 'ok');
        name.value = '';
        label.value = '';
      } catch (err) { toast(err.message, 'error'); }
      refresh.now();
    };
    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Stream paths'), count),
      el('form', { id: 'streampaths-add', class: 'card add-path', onsubmit: add },
        el('label', { class: 'field' }, el('span', {}, 'Name'), name),
        el('label', { class: 'field' }, el('span', {}, 'Label'), label),
        el('button', { type: 'submit', id: 'streampaths-add-submit', class: 'primary' }, 'Add path'),
        el('button', { type: 'button', id: 'streampaths-add-input',
          onclick: () => inputWizard(refresh).catch((e) => toast(e.message, 'error')) }, 'Add input')),
      el('div', { class: 'card table-wrap' }, el('table', { id: 'streampaths-table' },
        el('thead', {}, el('tr', {}, ['Name', 'Label', 'Source', 'Stream key', 'Slate', ''].map((h) => el('th', {}, h)))),
        body)));
    const refresh = page.every(5000, async () => {
      const data = await api('/api/streampaths');
      const items = data.items || [];
      count.textContent = items.length === 1 ? '1 path' : `${items.length} paths`;
      fill(body, items.length ? items.map((p) => row(p, refresh))
        : el('tr', {}, el('td', { colspan: 6, class: 'empty' }, 'No paths yet: add one above.')));
    });
  },
};
