// The network page and the live thumbnails, scenarios of dashboard.js,
// which hands over its helpers:
//   network (args: home, detected): waits until the page shows the home
//     address and the detected one; the rows of the addresses and the
//     ports table become facts;
//   liveThumbs (args: paths): waits until the live paths page shows a
//     loaded picture (320 pixels wide) on the card of every path of args.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, until }) => ({
  async network(page) {
    await page.goto(`${baseURL}#network`);
    await visible(page, '#network-addresses tr[data-key="home"]');
    result.facts = await until(page, (w) => {
      const value = (key) => {
        const row = document.querySelector(`#network-addresses tr[data-key="${key}"]`);
        return row ? row.querySelector('.net-value').innerText : '';
      };
      if (value('home') !== w.home) return false;
      const note = document.querySelector('#network-addresses tr[data-key="home"] td:last-child').innerText;
      if (w.detected && !note.includes(w.detected)) return false;
      const ports = {};
      for (const r of document.querySelectorAll('#network-ports tbody tr')) {
        ports[r.dataset.protocol] = r.children[2].innerText;
      }
      return { home: value('home'), note, vps: value('vps'), lan: value('lan'), ports };
    }, { home: args.home, detected: args.detected });
    check(await page.title() === 'VELM Live', 'title');
    await shot(page, args.shot || 'network');
  },

  async liveThumbs(page) {
    await page.goto(`${baseURL}#paths`);
    result.facts.thumbs = await until(page, (names) => {
      const out = {};
      for (const name of names) {
        const img = [...document.querySelectorAll('#view-paths .path')].find((c) => c.dataset.path === name)
          ?.querySelector('img.live-thumb');
        if (!img || !img.complete || img.dataset.state !== 'ok' || img.naturalWidth === 0) return false;
        out[name] = [img.naturalWidth, img.naturalHeight];
      }
      return out;
    }, args.paths);
    for (const name of args.paths) check(result.facts.thumbs[name][0] === 320, `${name}: ${result.facts.thumbs[name]}`);
    await shot(page, args.shot || 'live_thumbs');
  },
});
