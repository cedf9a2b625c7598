// The outputs page, for dashboard.js, which hands over its helpers:
//   outputs (args: sources, a list of path names): opens the page, picks
//     the sources and the 720p size, turns the mosaic on and saves; waits
//     until the page shows the saved choice and a mosaic state other than
//     off, and until the QR code of the first link has loaded; reports the
//     saved settings, the state shown and the QR image's address and width.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, until }) => ({
  async outputs(page) {
    await page.goto(`${baseURL}#outputs`);
    await visible(page, '#mosaic-save');
    for (const name of args.sources) {
      await until(page, (n) => Boolean(document.querySelector(`.mosaic-source input[value="${n}"]`)), name);
      await page.check(`.mosaic-source input[value="${name}"]`);
    }
    await page.selectOption('#mosaic-size', '720p');
    await page.check('#mosaic-on');
    await shot(page, 'outputs_chosen');
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/outputs/mosaic'));
    await page.click('#mosaic-save');
    result.facts.saved = (await (await answer).json()).settings;
    result.facts.state = await until(page, () => {
      const s = document.querySelector('#mosaic-state');
      return s && s.textContent !== 'off' ? s.textContent : null;
    });
    const qr = await until(page, () => {
      const img = document.querySelector('#qr-image');
      return img && img.complete && img.naturalWidth > 0 ? { src: img.getAttribute('src'), w: img.naturalWidth }
        : null;
    });
    result.facts.qr = qr.src;
    result.facts.qrWidth = qr.w;
    await shot(page, 'outputs_on');
    check(result.facts.saved && result.facts.saved.on, `saved: ${JSON.stringify(result.facts.saved)}`);
  },
});
