// Runs one function in a page of the system's headless Chromium and prints
// what it returns as one JSON line; a failure of the browser itself prints
// {"failure": ...} and exits with status 2.
//
// The page comes from a small HTTP server of this module on 127.0.0.1: a
// loopback origin is a secure context that Chromium lets reach loopback
// addresses, where a page the driver invented (a routed request) counts as
// public and its WebTransport to 127.0.0.1 is refused before a packet
// leaves. Host names resolve to nothing, so that the browser's own
// background requests stay on this machine.
const http = require('http');
const { chromium } = require('playwright-core');

async function evaluate(fn, args, browserArgs) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>wt</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ...(browserArgs || [])],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return await page.evaluate(fn, args);
  } finally {
    await browser.close();
    server.close();
  }
}

// Evaluates fn(args) in the page and prints the result; `browserArgs`, when
// given, are added to the browser's command line.
function printFromLoopbackPage(fn, args, browserArgs) {
  evaluate(fn, args, browserArgs)
    .then((result) => console.log(JSON.stringify(result)))
    .catch((e) => {
      console.log(JSON.stringify({ failure: String(e) }));
      process.exit(2);
    });
}

module.exports = { printFromLoopbackPage };
