// The stream paths page's slate switch, for dashboard.js, which hands over
// its helpers:
//   slate (args: path, on): switches the reconnecting slate of the path on
//     (args.on true) or off from its row, waits until the refreshed table
//     shows the new state, and reports the switch's state and its title.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => ({
  async slate(page) {
    await page.goto(`${baseURL}#streampaths`);
    const row = `#streampaths-table tr[data-path="${args.path}"]`;
    await visible(page, `${row} .slate-switch`);
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/streampaths/placeholder'),
      { timeout: TIMEOUT });
    await page.click(`${row} .slate-switch`);
    result.facts.status = (await answer).status();
    await page.waitForFunction(([sel, on]) => {
      const input = document.querySelector(`${sel} .slate-switch`);
      return input && !input.disabled && input.checked === on
        && input.parentElement.innerText.trim() === (on ? 'on' : 'off');
    }, [row, Boolean(args.on)], { timeout: TIMEOUT, polling: 200 });
    result.facts.checked = await page.locator(`${row} .slate-switch`).isChecked();
    result.facts.title = await page.locator(`${row} .switch`).getAttribute('title');
    await shot(page, `streampaths_slate_${args.on ? 'on' : 'off'}`);
    check(result.facts.status === 200, `answer ${result.facts.status}`);
  },
});
