// The server's log as it is written: the last 3000 lines, followed by long
// poll.
import { el, fill, entryList } from '../app.js';

export default {
  id: 'log',
  title: 'Log',
  mount(root, page) {
    const list = entryList(3000, 'log-lines');
    fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'Log'), el('span', { class: 'spacer' }), list.filter),
      el('div', { class: 'card entries' }, list.node));
    page.follow('/api/logs', (entries) => list.add(entries));
  },
};
