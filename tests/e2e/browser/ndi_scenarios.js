// The NDI page, for dashboard.js, which hands over its helpers:
//   ndiOutput (args: path, format, hold, delay, badHold): turns the path's
//     NDI output on with the format, hold and audio delay, waits until the
//     refreshed card shows the server's canonical values, then saves the
//     hold badHold and reports the error the page shows; then runs the
//     runtime check ("Refresh"), the NDI test and the search for NDI
//     sources and reports their results.
//   ndiSlate (args: path, file): uploads the picture file as the path's
//     slate and reports the size of the new picture the page then shows.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure }) => {
  const card = () => `.ndi-path[data-path="${args.path}"]`;
  const saved = (page) => page.waitForResponse((r) => r.url().endsWith('/api/streampaths/ndi'), { timeout: TIMEOUT });
  return {
    async ndiOutput(page) {
      await page.goto(`${baseURL}#ndi`);
      await visible(page, `${card()} .ndi-save`);
      await page.check(`${card()} .ndi-enabled`);
      await page.selectOption(`${card()} .ndi-format`, args.format);
      await page.fill(`${card()} .ndi-hold`, args.hold);
      await page.fill(`${card()} .ndi-delay`, args.delay);
      let answer = saved(page);
      await page.click(`${card()} .ndi-save`);
      result.facts.status = (await answer).status();
      // The card is built again from the server's values.
      await page.waitForFunction((sel) => {
        const c = document.querySelector(sel);
        return c && c.querySelector('.badge.ok') && c.querySelector('.ndi-enabled').checked;
      }, card(), { timeout: TIMEOUT, polling: 200 });
      result.facts.hold = await page.inputValue(`${card()} .ndi-hold`);
      result.facts.delay = await page.inputValue(`${card()} .ndi-delay`);
      result.facts.format = await page.inputValue(`${card()} .ndi-format`);
      await shot(page, 'ndi_output');

      expectFailure('POST', '/api/streampaths/ndi', 400);
      await page.fill(`${card()} .ndi-hold`, args.badHold);
      answer = saved(page);
      await page.click(`${card()} .ndi-save`);
      result.facts.badStatus = (await answer).status();
      await visible(page, '.toast.error');
      result.facts.error = await page.locator('.toast.error').first().innerText();

      // The runtime check and the loopback test, with their results.
      await page.click('#ndi-refresh');
      await page.waitForFunction(() => {
        const t = document.querySelector('#ndi-detection').textContent;
        return t && t !== 'checking…';
      }, null, { timeout: TIMEOUT, polling: 200 });
      result.facts.detection = await page.textContent('#ndi-detection');
      expectFailure('POST', '/api/ndi/test', 400);
      await page.click('#ndi-test');
      await page.waitForSelector('#ndi-test-result.error, #ndi-test-result.ok', { timeout: TIMEOUT });
      result.facts.test = await page.textContent('#ndi-test-result');
      expectFailure('GET', '/api/ndi/sources', 500);
      await page.click('#ndi-look');
      await page.waitForFunction(() => {
        const t = document.querySelector('#ndi-sources-note').textContent;
        return t && t !== 'looking for NDI sources…';
      }, null, { timeout: TIMEOUT, polling: 200 });
      result.facts.sources = await page.textContent('#ndi-sources-note');
      await shot(page, 'ndi_test');
      check(result.facts.status === 200, `answer ${result.facts.status}`);
    },

    async ndiSlate(page) {
      await page.goto(`${baseURL}#ndi`);
      await visible(page, `${card()} .ndi-slate-upload`);
      const before = await page.evaluate((sel) => {
        const img = document.querySelector(`${sel} .ndi-slate-img`);
        return img ? img.src : '';
      }, card());
      const answer = page.waitForResponse((r) => r.url().includes('/api/streampaths/slate?')
        && r.request().method() === 'POST', { timeout: TIMEOUT });
      await page.setInputFiles(`${card()} .ndi-slate-file`, args.file);
      result.facts.status = (await answer).status();
      // The new picture comes at a new address.
      const size = await page.waitForFunction(([sel, old]) => {
        const img = document.querySelector(`${sel} .ndi-slate-img`);
        return img && img.src !== old && img.complete && img.naturalWidth > 0
          ? [img.naturalWidth, img.naturalHeight, img.src] : null;
      }, [card(), before], { timeout: TIMEOUT, polling: 200 });
      [result.facts.width, result.facts.height, result.facts.src] = await size.jsonValue();
      await shot(page, 'ndi_slate');
      check(result.facts.status === 200, `answer ${result.facts.status}`);
    },
  };
};
