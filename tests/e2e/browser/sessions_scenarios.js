// The sessions page's scenario of dashboard.js, which hands over its helpers:
//   sessions (args: id, chapters, zip): waits for the card of session
//     args.id and its chapter list, which must read args.chapters; clicks
//     "Download ZIP" and saves the download at args.zip; reports the card's
//     name, its sources and the download's suggested file name.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => ({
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
});
