// The recorder panel's health and the storage page, for dashboard.js, which
// hands over its helpers:
//   storage (args: path): waits until the recorder panel shows a warning
//     under the path and the write line, then opens the storage page and
//     waits for its chart; reports the warning, the write line, the folder,
//     the paths listed with their sizes, the number of samples and whether
//     the cleanup box is ticked.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => ({
  async storage(page) {
    await page.goto(`${baseURL}#recorder`);
    const warning = `#rec-table tr[data-path="${args.path}"] .rec-warning`;
    await visible(page, warning);
    await visible(page, '#rec-health #rec-rate');
    result.facts.warning = await page.locator(warning).innerText();
    result.facts.rate = await page.locator('#rec-health').innerText();
    await shot(page, 'rec_health');

    await page.goto(`${baseURL}#storage`);
    // A line of constant free space is flat: its box has no height, which
    // the browser does not count as visible, so the line need only be there.
    await visible(page, '#storage-chart svg');
    await page.locator('#storage-chart svg .chart-line').first().waitFor({ state: 'attached', timeout: TIMEOUT });
    await visible(page, '#storage-sizes .storage-clips');
    result.facts.dir = await page.locator('#storage-dir').innerText();
    result.facts.paths = await page.locator('#storage-sizes tr.storage-path').evaluateAll(
      (rows) => rows.map((r) => [r.dataset.name, r.cells[1].innerText]));
    result.facts.samples = Number(await page.locator('#storage-chart').getAttribute('data-samples'));
    result.facts.cleanup = await page.locator('#storage-cleanup').isChecked();
    result.facts.free = await page.locator('[data-figure="free"] strong').innerText();
    await shot(page, 'storage');
    check(result.facts.warning.startsWith('Not writing'), `warning: ${result.facts.warning}`);
  },
});
