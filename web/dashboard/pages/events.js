// Events for the operator (what the dashboard noticed or was told to do):
// the last 1000, followed by long poll.
import { el, fill, entryList } from '../app.js';

export default {
  id: 'events',
  title: 'Events',
  mount(root, page) {
    const list = entryList(1000, 'event-lines');
    fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'Events'), el('span', { class: 'spacer' }),
      list.filter), el('div', { class: 'card entries' }, list.node));
    const poll = page.follow('/api/events', (entries) => list.add(entries));
    // A new dashboard (after a change of its settings) starts its events
    // from 1 again: follow it from the start.
    page.onOverview((o) => {
      const total = Object.values(o.events || {}).reduce((n, c) => n + Number(c), 0);
      if (total < poll.after()) { list.clear(); poll.restart(); }
    });
  },
};
