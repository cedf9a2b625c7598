// Multiviewer: 1, 4 or 9 player windows (VLC, else FFplay) tiled over a
// screen of the computer that runs the server, one stream path per tile,
// each started again when its stream returns. Offered to a browser on that
// computer only.
import { api, currentSession, el, fill, toast } from '../app.js';

const LAYOUTS = [1, 4, 9];

function screenLabel(s, i) {
  return `Screen ${i + 1}: ${s.w}×${s.h} at ${s.x},${s.y}${s.primary ? ' (primary)' : ''}`;
}

function render(root, st, actions) {
  const columns = Math.round(Math.sqrt(st.layout));
  const options = (selected) => [el('option', { value: '' }, '(empty)'),
    ...st.names.map((n) => el('option', { value: n, selected: n === selected }, n))];
  const tiles = [];
  for (let i = 0; i < st.layout; i++) {
    tiles.push(el('label', { class: 'grid-tile', style: 'display:flex;gap:8px;align-items:center' },
      el('span', { class: 'muted' }, `Tile ${i + 1}`),
      el('select', { id: `grid-tile-${i}`, 'aria-label': `Tile ${i + 1}`,
        onchange: (ev) => { st.tiles[i] = ev.target.value; } }, ...options(st.tiles[i] || ''))));
  }
  const screens = st.screens.length ? st.screens : [{ x: 0, y: 0, w: 1920, h: 1080, primary: true }];
  fill(root,
    el('div', { class: 'view-head' }, el('h2', {}, 'Multiviewer')),
    el('div', { class: 'card multiview' },
      el('p', { class: 'muted' }, 'Shows streams in player windows tiled over a screen of this computer, for a ' +
        'monitor wall without a browser. A tile whose stream stops starts again when the stream returns.'),
      el('div', { class: 'actions', style: 'justify-content:flex-start;margin-bottom:12px' },
        el('label', {}, 'Layout ', el('select', { id: 'grid-layout', 'aria-label': 'Layout',
          onchange: (ev) => actions.layout(Number(ev.target.value)) },
        ...LAYOUTS.map((n) => el('option', { value: String(n), selected: n === st.layout }, `${n} ${n === 1 ?
          'window' : 'windows'}`)))),
        el('label', {}, 'Screen ', el('select', { id: 'grid-screen', 'aria-label': 'Screen',
          onchange: (ev) => { st.screen = Number(ev.target.value); } },
        ...screens.map((s, i) => el('option', { value: String(i), selected: i === st.screen }, screenLabel(s, i)))))),
      el('div', { class: 'grid-tiles',
        style: `display:grid;gap:8px;margin-bottom:12px;grid-template-columns:repeat(${columns},1fr)` },
        ...tiles),
      el('div', { class: 'actions' },
        el('span', { id: 'grid-state', class: st.open > 0 ? 'badge ok' : 'badge' },
          st.open > 0 ? `${st.open} ${st.open === 1 ? 'window' : 'windows'} open in ${st.player}` :
            (st.player ? `player: ${st.player}` : 'no player found: install VLC or FFmpeg')),
        el('button', { id: 'grid-open', type: 'button', class: 'primary', disabled: !st.player,
          onclick: actions.open }, 'Open'),
        el('button', { id: 'grid-close', type: 'button', disabled: st.open === 0, onclick: actions.close },
          'Close'))));
}

export default {
  id: 'multiview',
  title: 'Multiviewer',
  mount(root, page) {
    const session = currentSession();
    if (!session || !session.localClient) {
      fill(root, el('div', { class: 'view-head' }, el('h2', {}, 'Multiviewer')),
        el('p', { class: 'muted', id: 'grid-remote' }, 'The multiviewer opens player windows on the computer ' +
          'that runs the server: open the dashboard on that computer to use it.'));
      return;
    }
    const st = { layout: 4, screen: 0, tiles: [], names: [], screens: [], player: '', open: 0 };
    const actions = {
      layout(n) {
        st.layout = n;
        st.tiles = st.tiles.slice(0, n);
        render(root, st, actions);
      },
      async open() {
        const tiles = Array.from({ length: st.layout }, (_, i) => st.tiles[i] || '');
        try {
          const r = await api('/api/playergrid', { method: 'POST', body: { tiles, screen: st.screen } });
          st.open = r.open;
          st.player = r.player;
          render(root, st, actions);
          toast(`multiviewer opened in ${r.player}`, 'ok');
        } catch (e) { toast(e.message, 'error'); }
      },
      async close() {
        try {
          const r = await api('/api/playergrid', { method: 'DELETE' });
          st.open = r.open;
          render(root, st, actions);
          toast('multiviewer closed', 'ok');
        } catch (e) { toast(e.message, 'error'); }
      },
    };
    let shown = '';
    page.every(10000, async () => {
      const [grid, paths] = await Promise.all([api('/api/playergrid'), api('/api/paths')]);
      st.player = grid.player;
      st.screens = grid.screens || [];
      st.open = grid.open;
      st.names = (paths.items || []).map((p) => p.name).sort();
      // Re-rendered only when something changed, so that open menus stay.
      const now = JSON.stringify([st.player, st.screens, st.open, st.names]);
      if (now !== shown) {
        shown = now;
        render(root, st, actions);
      }
    });
  },
};
