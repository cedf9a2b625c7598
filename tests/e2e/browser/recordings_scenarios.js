// The recordings page's scenario of dashboard.js, which hands over its
// helpers:
//   recordings (args: path, takes): opens the page, waits for the path's
//     card with `takes` takes and a picture that has loaded, checks the
//     range of the newest take, and reports the takes and the picture's
//     height.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, until }) => ({
  async recordings(page) {
    await page.goto(`${baseURL}#recordings`);
    const card = `.rec-card[data-path="${args.path}"]`;
    await visible(page, `${card} .rec-take`);
    result.facts.takes = await until(page, ([sel, want]) => {
      const n = document.querySelectorAll(`${sel} .rec-take`).length;
      return n === want && n;
    }, [card, args.takes]);
    // A picture of the timeline that the browser has decoded.
    result.facts.thumbHeight = await until(page, (sel) => {
      const img = [...document.querySelectorAll(`${sel} img.rec-thumb`)].find((i) => i.complete && i.naturalHeight);
      return img ? img.naturalHeight : 0;
    }, card);
    // The newest take's range goes into the clip form, which the server
    // finds recorded.
    await page.click(`${card} .rec-take .take-clip`);
    await page.click(`${card} .rec-clip-check`);
    result.facts.check = await until(page, (sel) => {
      const t = document.querySelector(`${sel} .rec-clip-status`).textContent;
      return t.startsWith('recordings found') && t;
    }, card);
    await page.locator(`${card} .rec-files-box summary`).click();
    await visible(page, `${card} .rec-file .file-download`);
    result.facts.reveal = await page.locator(`${card} .rec-file .file-reveal`).count();
    await shot(page, 'recordings');
    check(result.facts.takes === args.takes, `takes shown: ${result.facts.takes}`);
  },
});
