// Settings: the server's global settings in nine groups, each with an input
// of its type; secrets show as "<redacted>" and stay as they are unless
// the operator types a new one. "Save" sends only the settings that
// changed, live at once and, with "save to file", also into the
// configuration file. Below: the dashboard's password, and the import of
// an older setup (a tunnel client's file and an older server's paths).
import { api, checkSession, currentSession, el, fill, toast } from '../app.js';

const GROUPS = [
  ['Log and protocols', ['logLevel', 'rtsp', 'rtspAddress', 'rtmp', 'rtmpAddress', 'hls', 'hlsAddress', 'webrtc',
    'webrtcAddress', 'webrtcAdditionalHosts', 'srt', 'srtAddress', 'moq', 'playback', 'playbackAddress', 'api',
    'apiAddress', 'webrtcLocalTCPAddress']],
  ['Tunnel and address', ['tunnel', 'tunnelServerAddress', 'tunnelServerPort', 'tunnelToken', 'tunnelServices',
    'tunnelProtocol', 'publicAddress']],
  ['Application', ['preventSleep', 'updateSchedule', 'appearance', 'appIcon', 'appearanceAccent', 'appearanceSize',
    'appearanceDensity', 'appearanceContrast', 'appearanceThemes']],
  ['Alerts and recordings', ['bitrateAlert', 'bitrateAlertMbps', 'recordCompress', 'recordCompressMbps',
    'recordCleanup', 'recordCleanupMinFreeGB', 'alertTelegramToken', 'alertTelegramChatID', 'alertWebhookURL',
    'alertLevel']],
  ['Edge', ['edge', 'edgeAddress', 'edgeAPIPort', 'edgeSRTPort', 'edgeRTMPPort', 'edgePass', 'edgeFingerprint',
    'edgeLatency']],
  ['Intercom and sound', ['intercomURL', 'intercomDeskInput', 'intercomDeskOutput', 'soundDriver', 'asioDriver']],
  ['NDI', ['ndi', 'ndiRuntimePath', 'ndiFFmpegPath', 'ndiHardwareDecode', 'ndiNamePrefix', 'ndiGroups',
    'ndiDiscoveryServer']],
  ['Go Live', ['goLive', 'goLiveSource', 'goLiveSource4K', 'goLiveAddress', 'goLiveAPIPort', 'goLiveSRTPort',
    'goLivePass', 'goLiveFingerprint', 'goLiveLatency', 'goLiveBuffer']],
  ['Captions', ['captions', 'captionsSource', 'captionsModel', 'captionsDraftModel', 'captionsGPU',
    'captionsThreads', 'captionsLanguage', 'captionsWords', 'captionsLines', 'captionsLineLength',
    'captionsClearAfter', 'captionsVMix', 'captionsVMixAddress', 'captionsVMixInput', 'captionsVMixField',
    'captionsVMixOverlay', 'captionsBurnIn', 'captionsBurnInEncoder', 'captionsTranscript']],
];

const BOOLS = new Set(['rtsp', 'rtmp', 'hls', 'webrtc', 'srt', 'moq', 'playback', 'api', 'tunnel', 'preventSleep',
  'bitrateAlert', 'recordCompress', 'recordCleanup', 'edge', 'ndi', 'goLive', 'captions', 'captionsGPU',
  'captionsVMix', 'captionsBurnIn', 'captionsTranscript']);
const WHOLE = new Set(['tunnelServerPort', 'appearanceSize', 'edgeAPIPort', 'edgeSRTPort', 'edgeRTMPPort',
  'goLiveAPIPort', 'goLiveSRTPort', 'captionsThreads', 'captionsLines', 'captionsLineLength', 'captionsVMixOverlay']);
const DECIMAL = new Set(['bitrateAlertMbps', 'recordCompressMbps', 'recordCleanupMinFreeGB']);
const LISTS = new Set(['webrtcAdditionalHosts', 'tunnelServices', 'captionsWords']);
const DURATIONS = new Set(['edgeLatency', 'goLiveLatency', 'goLiveBuffer', 'captionsClearAfter']);
const SECRETS = new Set(['tunnelToken', 'alertTelegramToken', 'alertWebhookURL', 'edgePass', 'goLivePass']);
const LOG_LEVELS = ['error', 'warn', 'info', 'debug'];
const REDACTED = '<redacted>';

// One setting: its input, and its value as JSON (undefined while the
// input cannot be read, with the reason in `problem`).
function field(key, value) {
  const id = `setting-${key}`;
  let input;
  let read;
  if (BOOLS.has(key)) {
    input = el('input', { id, type: 'checkbox', checked: value === true });
    read = () => input.checked;
  } else if (key === 'logLevel') {
    input = el('select', { id }, LOG_LEVELS.map((l) => el('option', { value: l, selected: l === value }, l)));
    read = () => input.value;
  } else if (WHOLE.has(key) || DECIMAL.has(key)) {
    input = el('input', { id, type: 'number', step: WHOLE.has(key) ? '1' : 'any', value: String(value ?? 0) });
    read = () => {
      const n = Number(input.value);
      if (input.value.trim() === '' || !Number.isFinite(n) || (WHOLE.has(key) && !Number.isInteger(n))) {
        return { problem: WHOLE.has(key) ? 'a whole number' : 'a number' };
      }
      return n;
    };
  } else if (LISTS.has(key)) {
    input = el('textarea', { id, rows: 3, placeholder: 'one per line' });
    input.value = (Array.isArray(value) ? value : []).join('\n');
    read = () => input.value.split('\n').map((s) => s.trim()).filter((s) => s !== '');
  } else if (key === 'appearanceThemes') {
    input = el('textarea', { id, rows: 4, class: 'mono', spellcheck: 'false' });
    input.value = JSON.stringify(value ?? [], null, 1);
    read = () => {
      try {
        const v = JSON.parse(input.value || '[]');
        return Array.isArray(v) ? v : { problem: 'a list of themes' };
      } catch (e) {
        return { problem: 'a list of themes in JSON' };
      }
    };
  } else {
    input = el('input', {
      id, type: 'text', value: String(value ?? ''), autocomplete: 'off', spellcheck: 'false',
      placeholder: DURATIONS.has(key) ? 'e.g. 500ms, 2s, 1m30s' : null,
      class: SECRETS.has(key) ? 'secret' : null,
    });
    read = () => input.value;
  }
  const label = el('label', { class: `setting${BOOLS.has(key) ? ' bool' : ''}`, dataset: { key } },
    el('span', { class: 'mono' }, key), input);
  return { key, input, label, original: JSON.stringify(value), read };
}

function passwordForm() {
  const current = el('input', { id: 'password-current', type: 'password', autocomplete: 'current-password' });
  const next = el('input', { id: 'password-new', type: 'password', autocomplete: 'new-password' });
  const again = el('input', { id: 'password-again', type: 'password', autocomplete: 'new-password' });
  const error = el('p', { id: 'password-error', class: 'form-error', role: 'alert', hidden: true });
  const currentField = el('label', { class: 'field' }, el('span', {}, 'Current password'), current);
  const submit = el('button', { id: 'password-submit', type: 'submit', class: 'primary' }, 'Change password');
  const form = el('form', { id: 'password-form', class: 'card settings-form', autocomplete: 'on' },
    el('h3', {}, 'Dashboard password'),
    el('p', { class: 'muted' }, 'Every browser logs in again with the new password.'),
    currentField,
    el('label', { class: 'field' }, el('span', {}, 'New password (at least 4 characters)'), next),
    el('label', { class: 'field' }, el('span', {}, 'New password again'), again),
    error,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    if (next.value !== again.value) {
      error.textContent = 'the two new passwords differ';
      error.hidden = false;
      return;
    }
    submit.disabled = true;
    try {
      await api('/api/password', { method: 'POST', body: { current: current.value, new: next.value } });
      current.value = '';
      next.value = '';
      again.value = '';
      toast('password changed: log in with the new one', 'ok');
      // The dashboard starts again with the new password: every session
      // ends, and the login form shows once it answers.
      for (let i = 0; i < 30; i += 1) {
        try {
          await checkSession();
          return;
        } catch (err) {
          await new Promise((r) => setTimeout(r, 500));
        }
      }
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
    } finally {
      submit.disabled = false;
    }
  });
  return {
    form,
    update(session) { currentField.hidden = !(session && session.passwordSet); },
  };
}

function importForm() {
  const tunnel = el('input', { id: 'import-tunnel', type: 'text', autocomplete: 'off', spellcheck: 'false',
    placeholder: 'C:\\tunnel\\client.yml' });
  const server = el('input', { id: 'import-server', type: 'text', autocomplete: 'off', spellcheck: 'false',
    placeholder: 'C:\\old\\server.yml' });
  const report = el('ul', { id: 'import-report', class: 'import-report' });
  const error = el('p', { id: 'import-error', class: 'form-error', role: 'alert', hidden: true });
  const submit = el('button', { id: 'import-submit', type: 'submit', class: 'primary' }, 'Import');
  const form = el('form', { id: 'import-form', class: 'card settings-form' },
    el('h3', {}, 'Import an older setup'),
    el('p', { class: 'muted' }, 'Files on this computer, by path. The tunnel client\'s file (YAML: serverAddr, '
      + 'serverPort, token and proxies with name and localPort) becomes the tunnel; the older server\'s '
      + 'configuration adds its paths.'),
    el('label', { class: 'field' }, el('span', {}, 'Tunnel client file'), tunnel),
    el('label', { class: 'field' }, el('span', {}, 'Older server configuration'), server),
    error, report,
    el('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    fill(report);
    submit.disabled = true;
    try {
      const r = await api('/api/import', { method: 'POST',
        body: { tunnelConfigPath: tunnel.value, relaynoxPath: server.value } });
      fill(report, (r.report || []).map((t) => el('li', {}, t)));
      toast('imported', 'ok');
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

export default {
  id: 'settings',
  title: 'Settings',
  mount(root) {
    let fields = [];
    const groups = el('div', { id: 'settings-groups', class: 'settings-groups' });
    const saveToFile = el('input', { id: 'settings-save', type: 'checkbox', checked: true });
    const saveChoice = el('label', { id: 'settings-save-choice', class: 'setting bool' }, saveToFile,
      el('span', {}, 'Also save to the configuration file'));
    const error = el('p', { id: 'settings-error', class: 'form-error', role: 'alert', hidden: true });
    const confPath = el('span', { id: 'settings-conf-path', class: 'muted mono' });
    const submit = el('button', { id: 'settings-submit', type: 'submit', class: 'primary' }, 'Save');
    const password = passwordForm();

    const load = async () => {
      const data = await api('/api/settings');
      const values = data.values || {};
      fields = [];
      fill(groups, GROUPS.map(([title, keys]) => el('fieldset', { class: 'card settings-group' },
        el('legend', {}, title),
        keys.filter((k) => k in values).map((k) => {
          const f = field(k, values[k]);
          fields.push(f);
          return f.label;
        }))));
      confPath.textContent = data.confPath ? `configuration file: ${data.confPath}` : 'no configuration file';
      const session = currentSession();
      saveChoice.hidden = !(session && session.canSaveToFile);
      password.update(session);
    };

    const save = async (e) => {
      e.preventDefault();
      error.hidden = true;
      const changed = {};
      for (const f of fields) {
        const v = f.read();
        if (v && typeof v === 'object' && !Array.isArray(v) && v.problem) {
          error.textContent = `'${f.key}' must be ${v.problem}`;
          error.hidden = false;
          f.input.focus();
          return;
        }
        // A secret left as shown is not sent: the stored one stays.
        if (SECRETS.has(f.key) && v === REDACTED) continue;
        if (JSON.stringify(v) !== f.original) changed[f.key] = v;
      }
      const keys = Object.keys(changed);
      if (keys.length === 0) {
        toast('nothing changed', 'info');
        return;
      }
      submit.disabled = true;
      try {
        const session = currentSession();
        await api('/api/settings', { method: 'POST',
          body: { values: changed, save: Boolean(session && session.canSaveToFile && saveToFile.checked) } });
        await load();
        toast(`saved: ${keys.join(', ')}`, 'ok');
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
      } finally {
        submit.disabled = false;
      }
    };

    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Settings'), confPath),
      el('form', { id: 'settings-form', class: 'settings', onsubmit: save },
        groups,
        el('div', { class: 'card settings-bar' }, saveChoice, error, el('div', { class: 'actions' }, submit))),
      el('div', { class: 'settings-forms' }, password.form, importForm()));
    load().catch((e) => {
      error.textContent = e.message;
      error.hidden = false;
    });
  },
};
