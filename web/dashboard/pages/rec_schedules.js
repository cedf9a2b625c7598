// Recording schedules on the sessions page: the list of schedules, an editor
// (name, weekdays or a date, start and end, sources, skipped dates, enabled,
// and the switch that records the Go Live broadcasts too) and the next
// occurrences in the schedule time zone. The whole list is saved at once
// with the revision it was read at; when another screen saved meanwhile the
// server refuses (409), and the list is read and shown again.
import { api, el, fill, toast } from '../app.js';

const DAYS = [['mon', 'Mon'], ['tue', 'Tue'], ['wed', 'Wed'], ['thu', 'Thu'], ['fri', 'Fri'], ['sat', 'Sat'], ['sun', 'Sun']];

function describe(s) {
  const when = s.date ? s.date : DAYS.filter(([d]) => (s.days || []).includes(d)).map(([, n]) => n).join(', ');
  const sources = (s.sources || []).length ? s.sources.join(', ') : 'every live path';
  return `${when} \u00b7 ${s.start}\u2013${s.end} \u00b7 ${sources}`;
}

// The editor of one schedule; `done(schedule)` gets the edited copy.
function editor(s, paths, done, cancel) {
  const name = el('input', { class: 'sched-name', value: s.name || '', maxlength: 120, required: true,
    placeholder: 'Sunday service', 'aria-label': 'Schedule name' });
  const once = el('input', { type: 'checkbox', class: 'sched-once', checked: !!s.date });
  const date = el('input', { type: 'date', class: 'sched-date', value: s.date || '', 'aria-label': 'Date' });
  const days = DAYS.map(([d, n]) => el('label', { class: 'sched-day' },
    el('input', { type: 'checkbox', value: d, checked: (s.days || []).includes(d) }), ` ${n}`));
  const dayBox = el('div', { class: 'sched-days' }, days);
  const start = el('input', { type: 'time', class: 'sched-start', value: (s.start || '').padStart(5, '0'),
    required: true, 'aria-label': 'Start' });
  const end = el('input', { type: 'time', class: 'sched-end', value: (s.end || '').padStart(5, '0'),
    required: true, 'aria-label': 'End' });
  const sources = paths.map((p) => el('label', { class: 'sched-source' },
    el('input', { type: 'checkbox', value: p, checked: (s.sources || []).includes(p) }), ` ${p}`));
  const skip = el('input', { class: 'sched-skip', value: (s.skip || []).join(', '),
    placeholder: '2026-12-25, 2027-01-01', 'aria-label': 'Skipped dates' });
  const enabled = el('input', { type: 'checkbox', class: 'sched-enabled', checked: s.enabled !== false });
  const show = () => { date.hidden = !once.checked; dayBox.hidden = once.checked; };
  once.addEventListener('change', show);
  show();
  const submit = (e) => {
    e.preventDefault();
    done({
      id: s.id || '',
      name: name.value,
      days: once.checked ? null : days.map((l) => l.firstChild).filter((c) => c.checked).map((c) => c.value),
      date: once.checked ? date.value : '',
      start: start.value,
      end: end.value,
      sources: sources.map((l) => l.firstChild).filter((c) => c.checked).map((c) => c.value),
      skip: skip.value.split(/[\s,]+/).filter(Boolean),
      enabled: enabled.checked,
    });
  };
  return el('form', { class: 'card sched-editor', onsubmit: submit },
    el('label', { class: 'field' }, el('span', {}, 'Name'), name),
    el('div', { class: 'sched-row' },
      el('label', {}, once, ' One date'), date, dayBox),
    el('div', { class: 'sched-row' },
      el('label', { class: 'field' }, el('span', {}, 'Start'), start),
      el('label', { class: 'field' }, el('span', {}, 'End'), end)),
    el('div', { class: 'field' }, el('span', {}, 'Sources (none: every live path)'),
      el('div', { class: 'sched-sources' }, sources.length ? sources : el('span', { class: 'muted' }, 'no paths'))),
    el('label', { class: 'field' }, el('span', {}, 'Skipped dates'), skip),
    el('label', {}, enabled, ' Enabled'),
    el('div', { class: 'actions' },
      el('button', { type: 'submit', class: 'primary sched-save' }, 'Save schedule'),
      el('button', { type: 'button', class: 'sched-cancel', onclick: cancel }, 'Cancel')));
}

export function scheduleSection() {
  const root = el('section', { id: 'schedules', class: 'card schedules' });
  let data = { schedules: [], rev: 0, withGoLive: false, upcoming: null, timeZone: '' };
  let paths = [];
  let editing = null;  // index being edited, -1 for a new one

  const save = async (list, withGoLive) => {
    try {
      const r = await api('/api/recorder/schedules', { method: 'POST',
        body: { schedules: list, withGoLive, rev: data.rev } });
      toast('schedules saved', 'ok');
      for (const w of r.warnings || []) toast(w, 'warn', 10000);
      editing = null;
      return true;
    } catch (e) {
      toast(e.message, 'error', 8000);
      if (e.status === 409) editing = null;  // shown again as stored
      return false;
    } finally {
      await reload();
    }
  };

  const render = () => {
    const list = data.schedules || [];
    const rows = list.map((s, i) => el('li', { class: 'sched-item', dataset: { id: s.id } },
      el('strong', {}, s.name), s.enabled ? null : el('span', { class: 'badge' }, 'off'),
      el('span', { class: 'muted' }, ` ${describe(s)}`),
      el('span', { class: 'sched-item-actions' },
        el('button', { type: 'button', class: 'sched-edit', onclick: () => { editing = i; render(); } }, 'Edit'),
        el('button', { type: 'button', class: 'sched-delete danger-text', onclick: () => {
          if (!window.confirm(`Delete the schedule "${s.name}"?`)) return;
          save(list.filter((_, k) => k !== i), data.withGoLive);
        } }, 'Delete'))));
    const goLive = el('input', { type: 'checkbox', id: 'sched-golive', checked: !!data.withGoLive,
      onchange: (e) => save(list, e.target.checked) });
    const upcoming = data.upcoming || [];
    fill(root,
      el('div', { class: 'view-head' }, el('h3', {}, 'Schedules'),
        el('button', { type: 'button', id: 'sched-add', onclick: () => { editing = -1; render(); } }, 'Add schedule')),
      el('p', { class: 'muted' }, 'Record by the clock: the chosen paths start at the start and stop at the end, ' +
        'grouped in one session.'),
      rows.length ? el('ul', { class: 'plain sched-list' }, rows) : el('p', { class: 'empty' }, 'No schedules.'),
      editing === null ? null : editor(editing >= 0 ? list[editing] : { enabled: true, days: [] }, paths,
        (s) => save(editing >= 0 ? list.map((x, k) => (k === editing ? s : x)) : [...list, s], data.withGoLive),
        () => { editing = null; render(); }),
      el('label', { class: 'sched-golive' }, goLive, ' Also record the Go Live broadcasts (every live path)'),
      el('h4', {}, `Upcoming (${data.timeZone || 'local time'})`),
      upcoming.length
        ? el('ul', { class: 'plain sched-upcoming' }, upcoming.map((o) => el('li', { dataset: { key: o.key } },
          el('time', { datetime: o.start }, o.when), ` ${o.name}`, o.goLive ? ' (Go Live)' : '')))
        : el('p', { class: 'muted sched-upcoming-none' }, 'Nothing planned.'));
  };

  async function reload() {
    try {
      const [services, recorder] = await Promise.all([api('/api/services'), api('/api/recorder')]);
      update(services);
      paths = (recorder.items || []).map((i) => i.name);
    } catch (e) {
      toast(e.message, 'error');
    }
    render();
  }

  // The page's periodic listing: the schedules are redrawn only when their
  // revision moved and nothing is being edited; the upcoming ones always.
  function update(services) {
    const changed = services.schedulesRev !== data.rev || services.withGoLive !== data.withGoLive;
    data = { schedules: services.schedules || [], rev: services.schedulesRev, withGoLive: services.withGoLive,
      upcoming: services.upcoming, timeZone: services.timeZone };
    if (editing === null && (changed || !root.contains(document.activeElement))) render();
  }

  reload();
  return { node: root, update };
}
