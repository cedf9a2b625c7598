// The presets page's scenarios of dashboard.js, which hands over its
// helpers:
//   presetsSave (args: name, route, paths): saves the current setup under
//     the name with the route, then exports it (the download's name and
//     text become facts) and imports that file from the form (the stored
//     name becomes a fact);
//   presetsApply (args: name): applies the preset and reads the counts of
//     its toast and the route the app now prefers.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible }) => {
  async function open(page) {
    await page.goto(`${baseURL}#presets`);
    await visible(page, '#presets-list li');
  }

  function rowOf(page, name) {
    return page.locator(`#presets-list li[data-name="${name}"]`);
  }

  return {
    async presetsSave(page) {
      await open(page);
      await page.fill('#preset-name', args.name);
      await page.selectOption('#preset-route', args.route || '');
      await page.click('#preset-save');
      await page.locator('.toast.ok').filter({ hasText: `"${args.name}" saved with ${args.paths} path` })
        .waitFor({ timeout: TIMEOUT });
      await rowOf(page, args.name).waitFor({ timeout: TIMEOUT });
      result.facts.rowText = await rowOf(page, args.name).innerText();
      await shot(page, 'presets');

      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: TIMEOUT }),
        rowOf(page, args.name).locator('.preset-export').click(),
      ]);
      result.facts.exportName = download.suggestedFilename();
      const file = await download.path();
      result.facts.exportText = require('fs').readFileSync(file, 'utf8');

      await page.setInputFiles('#preset-file', file);
      const imported = page.locator('.toast.ok').filter({ hasText: 'imported' });
      await imported.waitFor({ timeout: TIMEOUT });
      result.facts.imported = (await imported.innerText()).replace(/^"|" imported$/g, '');
      check(await rowOf(page, result.facts.imported).count() === 1, 'the imported preset is not listed');
    },

    async presetsApply(page) {
      await open(page);
      await rowOf(page, args.name).locator('.preset-apply').click();
      const toast = page.locator('.toast.ok').filter({ hasText: 'applied' });
      await toast.waitFor({ timeout: TIMEOUT });
      result.facts.toast = await toast.innerText();
      result.facts.route = await page.evaluate(() => localStorage.getItem('velm.route'));
      await shot(page, 'presets_applied');
    },
  };
};
