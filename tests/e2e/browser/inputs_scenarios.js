// The input wizard of the stream-paths page, for dashboard.js, which hands
// over its helpers:
//   inputWizard (args: name, screen, format): opens the wizard, picks the
//     screen as the video device and the format, adds the input with the
//     name, waits until the path's row shows its kind, then opens the
//     path's input settings and reports the format they show.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, visible }) => ({
  async inputWizard(page) {
    await page.goto(`${baseURL}#streampaths`);
    await visible(page, '#streampaths-add-input');
    await page.click('#streampaths-add-input');
    await visible(page, '#input-wizard-dialog');
    // The devices and then the screen's formats arrive from the server.
    await page.waitForFunction((screen) => [...document.querySelectorAll('#input-video option')]
      .some((o) => o.value === screen), args.screen, { timeout: TIMEOUT, polling: 200 });
    await page.selectOption('#input-video', args.screen);
    await page.waitForFunction((f) => [...document.querySelectorAll('#input-format option')]
      .some((o) => o.value === f), args.format, { timeout: TIMEOUT, polling: 200 });
    result.facts.formats = await page.$$eval('#input-format option', (os) => os.map((o) => o.value));
    await page.selectOption('#input-format', args.format);
    result.facts.audio = await page.$$eval('#input-audio option', (os) => os.map((o) => o.value));
    await page.fill('#input-name', args.name);
    await page.fill('#input-label', 'Desktop');
    await shot(page, 'input_wizard');
    const added = page.waitForResponse((r) => r.url().endsWith('/api/inputs') && r.request().method() === 'POST',
      { timeout: TIMEOUT });
    await page.click('#input-add');
    result.facts.status = (await added).status();
    const row = `tr.streampath[data-path="${args.name}"]`;
    await visible(page, row);
    result.facts.kind = (await page.locator(`${row} td`).nth(2).innerText()).trim();
    await shot(page, 'input_added');
    await page.click(`${row} .input-settings`);
    await visible(page, '#input-settings-dialog');
    result.facts.settingsFormat = await page.inputValue('#input-set-format');
    await shot(page, 'input_settings');
    await page.click('#input-set-cancel');
  },
});
