// The multiviewer page, for dashboard.js, which hands over its helpers:
//   multiview (args: tiles, a list of path names): opens the page, picks the
//     4-window layout and the paths for the tiles, opens the grid and waits
//     until it reports the open windows, then closes it; reports the
//     screens offered and the states shown.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, until }) => ({
  async multiview(page) {
    await page.goto(`${baseURL}#multiview`);
    await visible(page, '#grid-open');
    await page.selectOption('#grid-layout', '4');
    // The paths appear in the menus once the page has listed them.
    await until(page, (name) => Boolean(document.querySelector(`#grid-tile-0 option[value="${name}"]`)),
      args.tiles[0]);
    for (let i = 0; i < args.tiles.length; i++) await page.selectOption(`#grid-tile-${i}`, args.tiles[i]);
    result.facts.screens = await page.locator('#grid-screen option').allInnerTexts();
    await shot(page, 'multiview_chosen');
    await page.click('#grid-open');
    await until(page, () => /open in/.test(document.querySelector('#grid-state').textContent));
    result.facts.opened = await page.locator('#grid-state').innerText();
    await shot(page, 'multiview_open');
    await page.click('#grid-close');
    await until(page, () => !/open in/.test(document.querySelector('#grid-state').textContent));
    result.facts.closed = await page.locator('#grid-state').innerText();
    check(result.facts.opened.startsWith(`${args.tiles.length} windows open in`), `opened: ${result.facts.opened}`);
  },
});
