// Loads the dashboard's first page in the system's headless Chromium, each
// time in a fresh profile, and measures, inside the page, the time from the
// start of the navigation until the overview's server rows and the live
// paths are drawn from their first answers; then the same after a reload of
// the page (its files revalidated). Prints one JSON line per site:
// {"site": name, "first": [ms...], "reload": [ms...]}.
//   node dashboard_load.js LOADS NAME=URL[=COOKIE] ...
// The sites are loaded in turn (one of each, then again), so that a busy
// moment of the machine falls on all of them alike.
const { chromium } = require('playwright-core');

const [loadsArg, ...siteArgs] = process.argv.slice(2);
const loads = Number(loadsArg);
const sites = siteArgs.map((a) => {
  const [name, url, cookie] = a.split('=');
  return { name, url: `${url}`, cookie: cookie || '', first: [], reload: [] };
});

// Records, relative to the navigation's start, the moment both parts are
// drawn.
function watchDrawn() {
  const done = () => document.querySelector('#overview-servers tbody tr')
    && document.querySelector('#view-paths .path');
  new MutationObserver((_, obs) => {
    if (window.__drawn === undefined && done()) {
      window.__drawn = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function measure(page, site) {
  try {
    await page.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 30000, polling: 50 });
  } catch (e) {
    const text = await page.evaluate(() => document.body.innerText).catch(() => '');
    throw new Error(`${site.name}: the page was not drawn: ${text.slice(0, 500)}`);
  }
  return page.evaluate(() => window.__drawn);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    for (let i = 0; i < loads; i += 1) {
      for (const site of sites) {
        const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        if (site.cookie) {
          const [name, value] = site.cookie.split(':');
          await context.addCookies([{ name, value, url: site.url, httpOnly: true, sameSite: 'Strict' }]);
        }
        await context.addInitScript(watchDrawn);
        const page = await context.newPage();
        await page.goto(`${site.url}#paths`);
        site.first.push(await measure(page, site));
        await page.reload();
        site.reload.push(await measure(page, site));
        await context.close();
      }
    }
  } finally {
    await browser.close();
  }
  for (const s of sites) console.log(JSON.stringify({ site: s.name, first: s.first, reload: s.reload }));
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
