// Updates: the self-updater's state, a check now, and the install of a
// downloaded and verified version (which restarts the server). Refreshed
// every 30 s, every 3 s while a check or a download runs.
import { api, el, fill, formatBytes, formatTime, toast } from '../app.js';

function busy(s) { return s && (s.checking || s.downloading); }

function render(root, s, actions) {
  const known = (t) => t && !t.startsWith('0001-');
  let state;
  if (!s.enabled) state = el('span', { class: 'badge' }, 'updates are off');
  else if (s.checking) state = el('span', { class: 'badge accent' }, 'checking…');
  else if (s.downloading) {
    const pct = s.size > 0 ? Math.floor((100 * s.received) / s.size) : 0;
    state = el('span', { class: 'badge accent' }, `downloading ${pct}% of ${formatBytes(s.size)}`);
  } else if (s.ready) state = el('span', { class: 'badge ok' }, `version ${s.latest} is ready`);
  else if (s.error) state = el('span', { class: 'badge error' }, 'the last check failed');
  else state = el('span', { class: 'badge ok' }, 'up to date');
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Updates')),
    el('div', { class: 'card update' },
      el('div', { class: 'update-row' }, el('span', { class: 'muted' }, 'Running version'),
        el('strong', { id: 'update-current' }, s.current || '')),
      s.latest ? el('div', { class: 'update-row' }, el('span', { class: 'muted' }, 'Latest version'),
        el('strong', { id: 'update-latest' }, s.latest), known(s.date) ? el('span', { class: 'muted' },
          `published ${formatTime(s.date)}`) : null) : null,
      el('div', { class: 'update-row', id: 'update-state' }, state),
      s.error ? el('p', { class: 'update-error' }, s.error) : null,
      s.notes ? el('p', { class: 'update-notes' }, s.notes) : null,
      known(s.lastCheck) ? el('p', { class: 'muted' }, `last check ${formatTime(s.lastCheck)}`) : null,
      el('div', { class: 'actions' },
        el('button', { id: 'update-check', type: 'button', disabled: !s.enabled || busy(s), onclick: actions.check },
          'Check now'),
        el('button', { id: 'update-install', type: 'button', class: 'primary', hidden: !s.ready,
          onclick: actions.install }, `Install ${s.latest || ''} and restart`))));
}

export default {
  id: 'update',
  title: 'Updates',
  mount(root, page) {
    let state = null;
    const actions = {
      async check() {
        state = { ...(state || {}), checking: true };
        render(root, state, actions);
        refresh.now(); // every 3 s while the check runs
        try {
          state = await api('/api/update/check', { method: 'POST' });
          render(root, state, actions);
          toast(state.ready ? `version ${state.latest} is ready to install` : 'no newer version', 'ok');
        } catch (e) { toast(e.message, 'error'); }
      },
      async install() {
        try {
          await api('/api/update/install', { method: 'POST' });
          toast('installing the update: the server restarts', 'ok');
        } catch (e) { toast(e.message, 'error'); }
      },
    };
    const refresh = page.every(() => (busy(state) ? 3000 : 30000), async () => {
      state = await api('/api/update');
      render(root, state, actions);
    });
  },
};
