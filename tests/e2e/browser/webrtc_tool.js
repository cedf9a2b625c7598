// What the drivers that put headless Chromium against a line-driven WebRTC
// test tool share: the tool as a child (commands in, events out), the
// browser, and a page of a secure origin.
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const readline = require('readline');

// Starts the tool with `args`. Every line it prints goes first to
// `onLine(line)`, which may keep it from the events by returning true; the
// others wait for `next`. `stderr` is the tool's standard error ('inherit'
// or 'pipe'). Returns { tool, send, next }: `send(line)` writes a command and
// `next(match)` resolves with the first event line that `match` accepts, now
// or later, failing after `timeout` ms.
function startTool(toolPath, args, { timeout = 60000, stderr = 'inherit', onLine = () => false } = {}) {
  const tool = spawn(toolPath, args, { stdio: ['pipe', 'pipe', stderr] });
  const send = (line) => tool.stdin.write(line + '\n');
  const events = [];
  const waiters = [];
  const next = (match) => new Promise((resolve, reject) => {
    const found = events.find(match);
    if (found) {
      events.splice(events.indexOf(found), 1);
      resolve(found);
      return;
    }
    const timer = setTimeout(() => reject(new Error('no event in time: ' + match)), timeout);
    waiters.push({ match, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
  readline.createInterface({ input: tool.stdout }).on('line', (line) => {
    if (onLine(line)) return;
    const w = waiters.find((x) => x.match(line));
    if (w) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve(line);
    } else {
      events.push(line);
    }
  });
  return { tool, send, next };
}

// Headless Chromium with a fake camera and microphone, allowed to connect
// over loopback; `extra` flags are added.
function launchBrowser(extra = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection', ...extra],
  });
}

// Navigates `page` to a page of a secure origin (media capture needs one),
// served by the browser's own request interception: nothing listens.
async function openLocalPage(page) {
  await page.route('http://localhost/', (route) => route.fulfill({ contentType: 'text/html', body: '<html></html>' }));
  await page.goto('http://localhost/');
}

// Waits for the tool to end, for at most 10 s.
function toolExited(tool) {
  return new Promise((resolve) => { tool.on('exit', resolve); setTimeout(resolve, 10000); });
}

module.exports = { startTool, launchBrowser, openLocalPage, toolExited };
