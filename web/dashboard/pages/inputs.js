// Inputs of the stream-paths page: the wizard that makes a capture device,
// a sound device, an NDI source or a media file a new path, and the
// settings of an input path (capture format and sound, encoding, lip sync).
// The devices and their formats are this computer's; media files are
// uploaded into the media folder beside the configuration file.
import { REQUEST_ORIGIN_WORD, APIError, api, el, fill, formatBytes, toast } from '../app.js';

const KIND_CHOICES = [
  ['camera', 'Camera or capture card'], ['audio', 'Sound device'], ['ndi', 'NDI source'], ['media', 'Media file (loop)'],
];
const QUALITIES = ['', 'low', 'medium', 'high', 'veryhigh', 'max'];
const CODECS = ['', 'h264', 'h265'];
const SIZES = ['', '2160p', '1440p', '1080p', '720p', '480p'];
const RATES = ['', '25', '30', '50', '60'];

function field(label, input, hint) {
  return el('label', { class: 'field' }, el('span', {}, label), input, hint ? el('small', { class: 'muted' }, hint) : null);
}

function select(id, label, options, value = '') {
  return el('select', { id, 'aria-label': label }, options.map(([v, text]) => el('option', { value: v, selected: v === value }, text)));
}

function plainOptions(values, none) { return values.map((v) => [v, v === '' ? none : v]); }

// The modal of the page's dialogs; resolves with the value of the button
// that closed it ('' for Escape). `check` may keep it open (returns false).
function dialog(id, title, body, buttons, check = async () => true) {
  document.getElementById(id)?.remove();
  const d = el('dialog', { id, class: 'dialog input-dialog' }, el('h2', {}, title), body,
    el('div', { class: 'actions' }, buttons.map((b) => el('button', {
      type: 'button', id: b.id, class: b.class || null,
      onclick: async (e) => {
        if (b.value && !(await check(b.value, e.target))) return;
        d.close(b.value);
      },
    }, b.text))));
  document.body.append(d);
  return new Promise((resolve) => {
    d.addEventListener('close', () => { d.remove(); resolve(d.returnValue); });
    d.showModal();
  });
}

// Sends a file of the media folder as a multipart form.
async function uploadMedia(file, progress) {
  const form = new FormData();
  form.append('file', file, file.name);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/inputs/media');
    xhr.setRequestHeader('X-Requested-With', REQUEST_ORIGIN_WORD);
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) progress(e.loaded / e.total); };
    xhr.onload = () => {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch { /* not JSON */ }
      if (xhr.status === 200) resolve(data);
      else reject(new APIError((data && data.error) || `request failed (${xhr.status})`, xhr.status));
    };
    xhr.onerror = () => reject(new APIError('the server cannot be reached', 0));
    xhr.send(form);
  });
}

// The wizard: the kind, then its device, source or file, then the path.
export async function inputWizard(refresh) {
  const kind = select('input-kind', 'Kind', KIND_CHOICES, 'camera');
  const video = el('select', { id: 'input-video', 'aria-label': 'Video device' });
  const format = el('select', { id: 'input-format', 'aria-label': 'Format' });
  const audio = el('select', { id: 'input-audio', 'aria-label': 'Sound' });
  const source = el('input', { id: 'input-source', placeholder: 'STUDIO (Camera 1)', 'aria-label': 'NDI source' });
  const file = el('select', { id: 'input-file', 'aria-label': 'Media file' });
  const picker = el('input', { id: 'input-upload', type: 'file', accept: 'video/*,.mkv,.ts,.mts,.mxf,.flv' });
  const uploadState = el('span', { id: 'input-upload-state', class: 'muted' });
  const name = el('input', { id: 'input-name', placeholder: 'cam1', autocomplete: 'off', 'aria-label': 'Name' });
  const label = el('input', { id: 'input-label', maxlength: 80, placeholder: 'Front camera', 'aria-label': 'Label' });
  const record = el('input', { id: 'input-record', type: 'checkbox' });
  const note = el('p', { id: 'input-note', class: 'muted' });
  const parts = {
    video: field('Video device', video), format: field('Format', format, 'The device\'s own when left as it is'),
    audio: field('Sound', audio), source: field('NDI source', source),
    file: el('div', { class: 'input-media' }, field('Media file', file),
      el('div', { class: 'input-upload' }, picker, uploadState,
        el('button', { type: 'button', id: 'input-open-media', onclick: () => openFolder('media') }, 'Open folder'))),
  };
  let devices = { video: [], audio: [] };

  const loadFormats = async () => {
    fill(format, el('option', { value: '' }, 'device default'));
    if (!video.value) return;
    try {
      const data = await api(`/api/inputs/formats?video=${encodeURIComponent(video.value)}`);
      for (const f of data.formats || []) format.append(el('option', { value: f }, f));
    } catch (e) { note.textContent = e.message; }
  };
  const loadMedia = async (chosen = '') => {
    const data = await api('/api/inputs/media').catch(() => ({ files: [] }));
    fill(file, (data.files || []).map((f) => el('option', { value: f.name, selected: f.name === chosen },
      `${f.name} (${formatBytes(f.size)})`)));
    if (!file.options.length) file.append(el('option', { value: '' }, 'no files yet: upload one'));
  };
  const show = () => {
    const k = kind.value;
    parts.video.hidden = k !== 'camera';
    parts.format.hidden = k !== 'camera';
    parts.audio.hidden = k !== 'camera' && k !== 'audio';
    parts.source.hidden = k !== 'ndi';
    parts.file.hidden = k !== 'media';
    fill(audio, k === 'camera' ? el('option', { value: '' }, 'none') : null,
      devices.audio.map((d) => el('option', { value: d.name }, d.name)));
    if (k === 'media') loadMedia();
  };
  kind.addEventListener('change', show);
  video.addEventListener('change', loadFormats);
  picker.addEventListener('change', async () => {
    const f = picker.files[0];
    if (!f) return;
    try {
      const up = await uploadMedia(f, (x) => { uploadState.textContent = `${Math.round(x * 100)} %`; });
      uploadState.textContent = `${up.name} uploaded`;
      await loadMedia(up.name);
    } catch (e) {
      uploadState.textContent = '';
      toast(e.message, 'error');
    }
  });

  const body = el('div', { class: 'input-wizard' }, field('Kind', kind), parts.video, parts.format, parts.audio,
    parts.source, parts.file, field('Name', name), field('Label', label),
    el('label', { class: 'check' }, record, el('span', {}, 'Record')), note);
  const ready = (async () => {
    devices = await api('/api/inputs/devices');
    if (devices.error) note.textContent = devices.error;
    fill(video, devices.video.map((d) => el('option', { value: d.name }, d.sdi ? `${d.name} (SDI)` : d.name)));
    show();
    await loadFormats();
  })().catch((e) => { note.textContent = e.message; });

  const add = async () => {
    await ready;
    const k = kind.value;
    const sdi = k === 'camera' && devices.video.find((d) => d.name === video.value)?.sdi;
    const req = { kind: sdi ? 'sdi' : k, name: name.value.trim(), label: label.value, record: record.checked };
    if (k === 'camera') Object.assign(req, { video: video.value, format: format.value, audio: audio.value });
    if (k === 'audio') req.audio = audio.value;
    if (k === 'ndi') req.source = source.value.trim();
    if (k === 'media') req.file = file.value;
    try {
      const r = await api('/api/inputs', { method: 'POST', body: req });
      toast(r.forwarded ? `${req.name} goes to the main computer` : `${req.name} added`, 'ok');
      return true;
    } catch (e) {
      note.textContent = e.message;
      return false;
    }
  };
  const answer = await dialog('input-wizard-dialog', 'Add an input', body, [
    { id: 'input-cancel', text: 'Cancel', value: '' },
    { id: 'input-add', text: 'Add input', value: 'add', class: 'primary' },
  ], add);
  if (answer === 'add') refresh.now();
}

// The settings of an input path; only what changed is sent.
export async function inputSettings(p, refresh) {
  const capture = !!p.captureVideo;
  const sound = capture || p.kind === 'audio';
  const encoded = capture || p.kind === 'media' || p.kind === 'ndi';
  const devices = await api('/api/inputs/devices').catch(() => ({ video: [], audio: [] }));
  const formats = capture ? await api(`/api/inputs/formats?video=${encodeURIComponent(p.captureVideo)}`)
    .then((d) => d.formats || []).catch(() => []) : [];
  const current = {
    format: p.captureFormat || '', audio: p.captureAudio || '', quality: p.encodeQuality || '', codec: p.encodeCodec || '',
    size: p.encodeSize || '', fps: p.encodeFPS || '', audioOffset: `${p.audioOffsetMs || 0}ms`,
  };
  const inputs = {};
  const rows = [];
  if (capture) {
    const list = formats.includes(current.format) || !current.format ? formats : [current.format, ...formats];
    inputs.format = select('input-set-format', 'Format', [['', 'device default'], ...list.map((f) => [f, f])], current.format);
    rows.push(field('Format', inputs.format));
  }
  if (sound) {
    const names = devices.audio.map((d) => d.name);
    if (current.audio && !names.includes(current.audio)) names.unshift(current.audio);
    inputs.audio = select('input-set-audio', 'Sound', [...(capture ? [['', 'none']] : []), ...names.map((n) => [n, n])],
      current.audio);
    rows.push(field('Sound', inputs.audio));
  }
  if (encoded) {
    inputs.quality = select('input-set-quality', 'Quality', plainOptions(QUALITIES, 'standard'), current.quality);
    inputs.codec = select('input-set-codec', 'Codec', plainOptions(CODECS, 'standard'), current.codec);
    inputs.size = select('input-set-size', 'Size', plainOptions(SIZES, 'as captured'), current.size);
    inputs.fps = select('input-set-fps', 'Frame rate', plainOptions(RATES, 'as captured'), current.fps);
    rows.push(el('div', { class: 'input-grid' }, field('Quality', inputs.quality), field('Codec', inputs.codec),
      field('Size', inputs.size), field('Frame rate', inputs.fps)));
  }
  if (p.kind === 'ndi') {
    inputs.ndiAudio = select('input-set-ndiaudio', 'Sound of', [['', 'the NDI source'],
      ...devices.audio.map((d) => [d.name, d.name])], '');
    rows.push(field('Sound from a sound device', inputs.ndiAudio));
  }
  inputs.audioOffset = el('input', { id: 'input-set-offset', value: current.audioOffset, 'aria-label': 'Lip sync' });
  rows.push(field('Lip sync', inputs.audioOffset, 'Shift of the sound, for instance -120ms or 0s'));
  const note = el('p', { id: 'input-set-note', class: 'muted' });
  const save = async () => {
    const req = { name: p.name };
    for (const [k, input] of Object.entries(inputs)) {
      if (input.value !== (current[k] ?? '')) req[k] = input.value;
    }
    try {
      await api('/api/inputs/set', { method: 'POST', body: req });
      toast(`${p.name} changed`, 'ok');
      return true;
    } catch (e) {
      note.textContent = e.message;
      return false;
    }
  };
  const answer = await dialog('input-settings-dialog', `Input ${p.name}`, el('div', { class: 'input-wizard' }, rows, note), [
    { id: 'input-set-cancel', text: 'Cancel', value: '' },
    { id: 'input-set-save', text: 'Save', value: 'save', class: 'primary' },
  ], save);
  if (answer === 'save') refresh.now();
}

// Opens a folder of this computer in its file manager.
export async function openFolder(what) {
  try {
    const r = await api('/api/openfolder', { method: 'POST', body: { what } });
    toast(`opened ${r.dir}`, 'ok');
  } catch (e) { toast(e.message, 'error'); }
}
