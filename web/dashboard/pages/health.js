// Feed health: every live feed graded "ok", "warn" or "bad" every 2 s, with
// the reasons, the incoming bitrate and its last 3 minutes, and for feeds
// over SRT the link figures and the SRT latency to use. Below, the test of
// the alert destinations.
import { api, el, fill, toast } from '../app.js';
import { lineChart } from './chart.js';

const GRADE = { ok: 'ok', warn: 'warn', bad: 'error' };

function figure(label, value, id) {
  return el('div', { class: 'figure', dataset: id ? { figure: id } : null },
    el('span', { class: 'muted' }, label), el('strong', {}, value));
}

function feedCard(f) {
  const history = f.history || [];
  const t0 = history.length ? Date.parse(history[0].t) : 0;
  const kbps = history.map((s) => [(Date.parse(s.t) - t0) / 1000, s.kbps]);
  return el('div', { class: 'card feed', dataset: { feed: f.name, score: f.score || 'new', srt: String(f.srt),
    rtt: String(f.rtt), latency: String(f.recommendedLatencyMs) } },
    el('div', { class: 'path-head' },
      el('h3', { class: 'path-name' }, f.name),
      el('span', { class: `badge state ${GRADE[f.score] || ''}` }, f.score || 'measuring…'),
      f.srt ? el('span', { class: 'badge accent' }, f.via === 'edge' ? 'SRT via edge' : 'SRT') : null,
      el('span', { class: 'spacer' }),
      el('strong', { class: 'kbps' }, `${(f.kbps / 1000).toFixed(2)} Mbit/s`)),
    f.reasons.length ? el('ul', { class: 'reasons' }, f.reasons.map((r) => el('li', {}, r))) : null,
    f.srt ? el('div', { class: 'figures' },
      figure('RTT', `${f.rtt < 10 ? f.rtt.toFixed(2) : Math.round(f.rtt)} ms`, 'rtt'),
      figure('Loss', `${f.lossPct.toFixed(1)} %`, 'loss'),
      figure('Retransmitted', `${f.retransPct.toFixed(1)} %`, 'retrans'),
      figure('Dropped', String(f.drops), 'drops'),
      figure('Link', `${f.linkMbps.toFixed(1)} Mbit/s`, 'link'),
      figure('Recommended latency', `${f.recommendedLatencyMs} ms`, 'latency')) : null,
    kbps.length > 1 ? lineChart([{ values: kbps, cls: 'line-kbps', title: 'kbit/s' }],
      { height: 80, unit: 'kbit/s' }) : null);
}

function render(list, feeds) {
  feeds.sort((a, b) => a.name.localeCompare(b.name));
  fill(list, feeds.length ? feeds.map(feedCard)
    : el('div', { class: 'card empty' }, 'No live feed: publish a stream to see its health here.'));
}

export default {
  id: 'health',
  title: 'Feed health',
  mount(root, page) {
    const list = el('div', { class: 'feeds' });
    const test = el('button', { id: 'alert-test', type: 'button', async onclick() {
      test.disabled = true;
      try {
        await api('/api/alerts/test', { method: 'POST' });
        toast('the test alert was sent', 'ok');
      } catch (e) {
        toast(e.message, 'error');
      } finally {
        test.disabled = false;
      }
    } }, 'Send a test alert');
    fill(root,
      el('div', { class: 'view-head' }, el('h2', {}, 'Feed health'),
        el('span', { class: 'muted' }, 'graded every 2 s over the last 3 minutes')),
      list,
      el('div', { class: 'card alerts' },
        el('h3', {}, 'Alerts'),
        el('p', { class: 'muted' }, 'Events at or above the alert level go to the Telegram chat and the webhook '
          + 'set in the configuration (alertTelegramToken, alertTelegramChatID, alertWebhookURL, alertLevel).'),
        el('div', { class: 'actions' }, test)));
    page.every(2000, async () => render(list, (await api('/api/health')).feeds || []));
  },
};
