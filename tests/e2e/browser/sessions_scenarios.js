// The sessions page's scenario of dashboard.js, which hands over its helpers:
//   sessions (args: id, chapters, zip): waits for the card of session
//     args.id and its chapter list, which must read args.chapters; clicks
//     "Download ZIP" and saves the download at args.zip; reports the card's
//     name, its sources and the download's suggested file name.
//   schedules (args: name, day, start, end, source, other): opens the
//     schedule editor; another screen saves the schedule args.other between
//     the first click on Save and its request, so that save is refused
//     (409) and the list shows args.other; then adds args.name on args.day
//     from args.start to args.end recording args.source, saves, and waits
//     for it under the upcoming occurrences; reports the error, the
//     schedules listed, the upcoming lines and the heading with the zone's
//     name.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure }) => ({
  async sessions(page) {
    await page.goto(`${baseURL}#sessions`);
    const card = `#session-list .session[data-id="${args.id}"]`;
    await visible(page, card);
    await visible(page, `${card} .session-chapters[data-chapters="live"] pre`);
    result.facts.name = await page.locator(`${card} .session-name`).inputValue();
    result.facts.sources = await page.locator(`${card} .session-sources li`).allInnerTexts();
    result.facts.chapters = await page.locator(`${card} .session-chapters[data-chapters="live"] pre`).innerText();
    check(result.facts.chapters === args.chapters, `chapters ${JSON.stringify(result.facts.chapters)}`);
    await shot(page, 'sessions');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: TIMEOUT }),
      page.click(`${card} .session-zip`),
    ]);
    result.facts.filename = download.suggestedFilename();
    await download.saveAs(args.zip);
    const failure = await download.failure();
    check(!failure, `download failed: ${failure}`);
  },

  async schedules(page) {
    await page.goto(`${baseURL}#sessions`);
    await visible(page, '#sched-add');
    const fillEditor = async () => {
      await page.click('#sched-add');
      await visible(page, '.sched-editor');
      await page.fill('.sched-editor .sched-name', args.name);
      await page.check(`.sched-editor .sched-days input[value="${args.day}"]`);
      await page.fill('.sched-editor .sched-start', args.start);
      await page.fill('.sched-editor .sched-end', args.end);
      await page.check(`.sched-editor .sched-sources input[value="${args.source}"]`);
    };
    await fillEditor();
    // Another screen saves between this screen's click and its request, so
    // this one's revision is stale however soon the page hears of the other
    // save (a page that heard of it first would save on top of it).
    let other = null;
    let held = false;
    await page.route('**/api/recorder/schedules', async (route) => {
      if (held || route.request().method() !== 'POST') return route.continue();
      held = true;
      other = await page.evaluate(async (s) => {
        const { api } = await import('/static/app.js');
        const cur = await api('/api/services');
        return api('/api/recorder/schedules', { method: 'POST',
          body: { schedules: [...(cur.schedules || []), s], withGoLive: false, rev: cur.schedulesRev } });
      }, args.other);
      return route.continue();
    });
    expectFailure('POST', '/api/recorder/schedules', 409);
    await page.click('.sched-editor .sched-save');
    const refused = page.locator('.toast.error').filter({ hasText: 'changed meanwhile' });
    await refused.first().waitFor({ timeout: TIMEOUT });
    await page.unroute('**/api/recorder/schedules');
    check(other && other.status === 'ok', `the other screen's save: ${JSON.stringify(other)}`);
    result.facts.refused = await refused.first().innerText();
    await page.locator('.sched-editor').waitFor({ state: 'detached', timeout: TIMEOUT });
    await visible(page, `.sched-item[data-id="${args.other.id}"]`);

    await fillEditor();
    await shot(page, 'schedules_editor');
    await page.click('.sched-editor .sched-save');
    await page.locator('.sched-upcoming li').filter({ hasText: args.name }).first().waitFor({ timeout: TIMEOUT });
    result.facts.schedules = await page.locator('.sched-item strong').allInnerTexts();
    result.facts.upcoming = await page.locator('.sched-upcoming li').allInnerTexts();
    result.facts.heading = await page.locator('#schedules h4').innerText();
    await shot(page, 'schedules');
  },
});
