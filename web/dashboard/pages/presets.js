// Presets: named setups of how the server is reached from outside (home
// address, listen addresses, VPS tunnel, the default route) with the list of
// paths. Save the current setup, apply one, delete, export to a file and
// import from one.
import { REQUEST_ORIGIN_WORD, api, el, fill, formatTime, toast } from '../app.js';

// Where the web app keeps the route it prefers ("home", "vps" or "lan").
export const ROUTE_KEY = 'velm.route';

const ROUTES = [['', 'no route'], ['home', 'home (port forwarding)'], ['vps', 'VPS'], ['lan', 'LAN']];

// "norix-preset-" and the name with every run of other characters than
// letters, digits, "_", "." and "-" as one "_".
export function exportFileName(name) {
  return `norix-preset-${name.replace(/[^\p{L}\p{N}_.-]+/gu, '_')}.json`;
}

function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = el('a', { href: url, download: exportFileName(name) });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function row(p, actions) {
  const facts = [
    p.route ? `route ${p.route}` : null,
    p.home ? `home ${p.home}` : null,
    p.vps ? `VPS ${p.vps}` : null,
    `${p.paths} path${p.paths === 1 ? '' : 's'}`,
    p.hasTunnelToken ? 'token saved' : null,
  ].filter(Boolean).join(' · ');
  return el('li', { class: 'card preset', dataset: { name: p.name } },
    el('div', { class: 'preset-head' }, el('strong', { class: 'preset-name' }, p.name),
      p.builtin ? el('span', { class: 'badge' }, 'built-in') : null,
      el('span', { class: 'muted' }, p.builtin ? '' : `saved ${formatTime(p.savedAt)}`)),
    el('div', { class: 'muted preset-facts' }, facts),
    el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'primary preset-apply', onclick: () => actions.apply(p) }, 'Apply'),
      el('button', { type: 'button', class: 'preset-export', onclick: () => actions.export(p) }, 'Export'),
      p.builtin ? null : el('button', { type: 'button', class: 'preset-delete', onclick: () => actions.remove(p) },
        'Delete')));
}

export default {
  id: 'presets',
  title: 'Presets',
  mount(root) {
    const list = el('ul', { id: 'presets-list', class: 'presets' });
    const error = el('p', { id: 'presets-error', class: 'form-error', role: 'alert', hidden: true });
    const name = el('input', { id: 'preset-name', type: 'text', maxlength: 60, placeholder: 'name', required: true });
    const routeSel = el('select', { id: 'preset-route' },
      ROUTES.map(([v, t]) => el('option', { value: v }, t)));
    routeSel.value = localStorage.getItem(ROUTE_KEY) || '';
    const file = el('input', { id: 'preset-file', type: 'file', accept: '.json,application/json' });
    let presets = [];

    const fail = (e) => {
      error.textContent = e.message;
      error.hidden = false;
    };
    const load = async () => {
      presets = (await api('/api/presets')).presets || [];
      fill(list, presets.map((p) => row(p, actions)));
    };
    const actions = {
      async apply(p) {
        error.hidden = true;
        try {
          const r = await api('/api/presets/apply', { method: 'POST', body: { name: p.name } });
          if (r.route) {
            localStorage.setItem(ROUTE_KEY, r.route);
            routeSel.value = r.route;
          }
          toast(`"${p.name}" applied: ${r.added} added, ${r.removed} removed, ${r.relabeled} relabeled`, 'ok');
        } catch (e) { fail(e); }
      },
      async export(p) {
        error.hidden = true;
        try {
          const res = await fetch(`/api/presets/export?name=${encodeURIComponent(p.name)}`,
            { credentials: 'same-origin', cache: 'no-store' });
          const text = await res.text();
          if (!res.ok) throw new Error(JSON.parse(text).error || `request failed (${res.status})`);
          download(p.name, text);
        } catch (e) { fail(e); }
      },
      async remove(p) {
        if (!window.confirm(`Delete the preset "${p.name}"?`)) return;
        error.hidden = true;
        try {
          await api(`/api/presets?name=${encodeURIComponent(p.name)}`, { method: 'DELETE' });
          await load();
          toast(`"${p.name}" deleted`, 'ok');
        } catch (e) { fail(e); }
      },
    };

    const save = async (e) => {
      e.preventDefault();
      error.hidden = true;
      const wanted = name.value.trim();
      const taken = presets.find((p) => p.name.toLowerCase() === wanted.toLowerCase());
      if (taken && !window.confirm(`A preset named "${taken.name}" exists. Replace it with the current setup?`)) {
        return;
      }
      try {
        const p = await api('/api/presets', { method: 'POST',
          body: { name: wanted, route: routeSel.value, overwrite: Boolean(taken) } });
        await load();
        toast(`"${p.name}" saved with ${p.paths} path${p.paths === 1 ? '' : 's'}`, 'ok');
        name.value = '';
      } catch (err) { fail(err); }
    };

    const importFile = async () => {
      const f = file.files && file.files[0];
      if (!f) return;
      error.hidden = true;
      try {
        const text = await f.text();
        const res = await fetch('/api/presets/import', {
          method: 'POST', credentials: 'same-origin', cache: 'no-store', body: text,
          // The file as it is: its settings go back exactly as they were saved.
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': REQUEST_ORIGIN_WORD },
        });
        const data = await res.json().catch(() => ({}));
        if (!res.ok) throw new Error(data.error || `request failed (${res.status})`);
        await load();
        toast(`"${data.name}" imported`, 'ok');
      } catch (err) { fail(err); } finally { file.value = ''; }
    };
    file.addEventListener('change', importFile);

    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Presets')),
      el('form', { id: 'preset-form', class: 'card preset-form', onsubmit: save },
        el('label', {}, 'Save the current setup as ', name), routeSel,
        el('button', { id: 'preset-save', type: 'submit', class: 'primary' }, 'Save'),
        el('label', { class: 'preset-import' }, 'Import a preset file ', file)),
      error, list);
    // The list is read whenever the page shows (not before: without a
    // configuration file there are no presets to ask for).
    new MutationObserver(() => { if (!root.hidden) load().catch(fail); })
      .observe(root, { attributes: true, attributeFilter: ['hidden'] });
    if (!root.hidden) load().catch(fail);
  },
};
