// The clips page's scenario of dashboard.js, which hands over its helpers:
//   clips (args: path, name, start, end as datetime-local values): makes a
//     clip of the path alone from the page's form, waits for its card and
//     picture, asks for the "small" export and waits until its button shows
//     it ready; reports the card's name, the picture's height and the
//     export button's text.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => ({
  async clips(page) {
    await page.goto(`${baseURL}#clips`);
    await visible(page, `#clip-paths input[value="${args.path}"]`);
    for (const box of await page.locator('#clip-paths input[type="checkbox"]').all()) {
      await box.setChecked((await box.getAttribute('value')) === args.path);
    }
    await page.fill('#clip-start', args.start);
    await page.fill('#clip-end', args.end);
    await page.fill('#clip-name', args.name);
    await page.click('#clip-make');

    const card = '#clip-list .clip';
    await page.waitForFunction((name) => [...document.querySelectorAll('#clip-list .clip-name')]
      .some((i) => i.value === name), args.name, { timeout: TIMEOUT, polling: 200 });
    await page.waitForFunction(() => {
      const img = document.querySelector('#clip-list .clip .clip-thumb');
      return img && img.complete && img.naturalHeight > 0;
    }, null, { timeout: TIMEOUT, polling: 200 });
    result.facts.thumbHeight = await page.locator(`${card} .clip-thumb`).first().evaluate((i) => i.naturalHeight);

    await page.click(`${card} button.clip-export[data-format="small"]`);
    await visible(page, `${card} a.clip-export[data-format="small"][data-state="ready"]`);
    result.facts.name = await page.locator(`${card} .clip-name`).first().inputValue();
    result.facts.small = await page.locator(`${card} a.clip-export[data-format="small"]`).first().innerText();
    result.facts.href = await page.locator(`${card} a.clip-export[data-format="small"]`).first().getAttribute('href');
    await shot(page, 'clips');
    check(result.facts.thumbHeight === 180, `picture ${result.facts.thumbHeight} high`);
  },
});
