// The settings page's scenarios of dashboard.js, which hands over its
// helpers:
//   settings (args: password, key, value, save, bad: {key, value}, error):
//     logs in when a password is given, changes one setting (with or
//     without "save to file"), then tries a refused value and reads the
//     error shown;
//   password (args: current, next, short): a short new password is refused
//     on the page, then the change returns the page to the login form,
//     where the new password logs in;
//   import (args: password, tunnel, server, again): imports the two files
//     from the form and reads the report, then imports the server file
//     again when asked.
module.exports = ({ args, result, TIMEOUT, baseURL, shot, check, visible, expectFailure, stopWatching }) => {
  async function login(page, password) {
    await page.goto(`${baseURL}#settings`);
    if (password) {
      await visible(page, '#login-pass');
      await page.fill('#login-pass', password);
      await page.click('#login-submit');
    }
    await visible(page, '#settings-groups fieldset');
  }

  async function setValue(page, key, value) {
    const input = page.locator(`#setting-${key}`);
    if (typeof value === 'boolean') await input.setChecked(value);
    else await input.fill(String(value));
  }

  async function save(page) {
    await page.click('#settings-submit');
  }

  return {
    async settings(page) {
      await login(page, args.password);
      result.facts.groups = await page.$$eval('#settings-groups legend', (ls) => ls.map((l) => l.textContent));
      result.facts.secrets = await page.$$eval('input.secret', (is) => Object.fromEntries(
        is.map((i) => [i.id.replace('setting-', ''), i.value])));
      result.facts.saveShown = await page.locator('#settings-save-choice').isVisible();
      await shot(page, 'settings');
      await setValue(page, args.key, args.value);
      if (result.facts.saveShown) await page.locator('#settings-save').setChecked(Boolean(args.save));
      await save(page);
      await page.locator('.toast.ok').filter({ hasText: `saved: ${args.key}` }).waitFor({ timeout: TIMEOUT });
      if (args.bad) {
        expectFailure('POST', '/api/settings', 400);
        await setValue(page, args.bad.key, args.bad.value);
        await save(page);
        await visible(page, '#settings-error');
        result.facts.error = await page.locator('#settings-error').innerText();
        await shot(page, 'settings_refused');
      }
    },

    async password(page) {
      await login(page, args.current);
      await page.locator('#password-form').scrollIntoViewIfNeeded();
      if (args.short) {
        expectFailure('POST', '/api/password', 400);
        await page.fill('#password-current', args.current);
        await page.fill('#password-new', args.short);
        await page.fill('#password-again', args.short);
        await page.click('#password-submit');
        await visible(page, '#password-error');
        result.facts.shortError = await page.locator('#password-error').innerText();
      }
      await page.fill('#password-current', args.current);
      await page.fill('#password-new', args.next);
      await page.fill('#password-again', args.next);
      await shot(page, 'password');
      // The dashboard starts again with the new password: the page's polls
      // meet its restart.
      stopWatching();
      await page.click('#password-submit');
      await visible(page, '#login-pass');
      check(await page.locator('#shell').isHidden(), 'the shell still shows');
      await shot(page, 'password_login');
      await page.fill('#login-pass', args.next);
      await page.click('#login-submit');
      await visible(page, '#settings-groups fieldset');
      result.facts.loggedIn = true;
    },

    async import(page) {
      await login(page, args.password);
      await page.locator('#import-form').scrollIntoViewIfNeeded();
      await page.fill('#import-tunnel', args.tunnel);
      await page.fill('#import-server', args.server);
      await page.click('#import-submit');
      await visible(page, '#import-report li');
      result.facts.report = await page.$$eval('#import-report li', (ls) => ls.map((l) => l.textContent));
      await shot(page, 'import');
      if (args.again) {
        await page.fill('#import-tunnel', '');
        await page.click('#import-submit');
        await page.locator('#import-report li').filter({ hasText: 'no new paths to add' })
          .waitFor({ timeout: TIMEOUT });
        result.facts.again = await page.$$eval('#import-report li', (ls) => ls.map((l) => l.textContent));
      }
      expectFailure('POST', '/api/import', 400);
      await page.fill('#import-tunnel', '""');
      await page.fill('#import-server', ' ');
      await page.click('#import-submit');
      await visible(page, '#import-error');
      result.facts.empty = await page.locator('#import-error').innerText();
    },
  };
};
