// The recorder page's scenario of dashboard.js, which hands over its
// helpers:
//   recorder (args: path, marker): starts the path's recording from the
//     panel, waits until it shows as recording, places a marker, renames it
//     to "<marker> 2", then stops the recording; reports the states seen and
//     the marker list.
//   reccopy (args: folder): turns the second copy on to the folder in the
//     record settings and waits until the panel shows files copied; reports
//     the count and the problem shown, if any.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => ({
  async recorder(page) {
    await page.goto(`${baseURL}#recorder`);
    const row = `#rec-table tr[data-path="${args.path}"]`;
    await visible(page, `${row} .rec-start`);
    await page.click(`${row} .rec-start`);
    await visible(page, `${row} .rec-stop`);
    result.facts.started = await page.locator(`${row} .rec-state`).innerText();

    await page.fill('#rec-marker-name', args.marker);
    await page.click('#rec-marker-place');
    await visible(page, '#rec-markers .rec-marker');
    await page.locator('#rec-markers .marker-label').first().fill(`${args.marker} 2`);
    await page.click('#rec-markers .marker-save');
    await page.waitForFunction((label) => [...document.querySelectorAll('#rec-markers .marker-label')]
      .some((i) => i.value === label), `${args.marker} 2`, { timeout: TIMEOUT, polling: 200 });
    await visible(page, '#rec-folder-current');
    await shot(page, 'recorder');

    await page.click(`${row} .rec-stop`);
    await visible(page, `${row} .rec-start`);
    result.facts.stopped = await page.locator(`${row} .rec-state`).innerText();
    result.facts.markers = await page.locator('#rec-markers .marker-label').evaluateAll((l) => l.map((i) => i.value));
    result.facts.folder = await page.locator('#rec-folder-current').innerText();
    check(result.facts.started === 'recording', `state after start: ${result.facts.started}`);
  },
  async reccopy(page) {
    await page.goto(`${baseURL}#recorder`);
    await visible(page, '#rec-copy-status');
    await page.check('#rec-copy-enabled');
    await page.fill('#rec-copy-folder', args.folder);
    await page.click('#rec-copy-save');
    await page.waitForFunction(() => {
      const t = document.querySelector('#rec-copy-copied');
      return t && parseInt(t.textContent, 10) > 0 && document.querySelector('#rec-copy-status code');
    }, null, { timeout: TIMEOUT, polling: 200 });
    await page.locator('#rec-copy').scrollIntoViewIfNeeded();
    await shot(page, 'reccopy');
    result.facts.copied = parseInt(await page.locator('#rec-copy-copied').innerText(), 10);
    result.facts.folder = await page.locator('#rec-copy-status code').first().innerText();
    const error = page.locator('#rec-copy-error');
    result.facts.error = (await error.count()) ? await error.innerText() : '';
    check(result.facts.folder === args.folder, `folder shown: ${result.facts.folder}`);
  },
});
