// Live thumbnails: a small picture of a live path, asked of the server at
// most every 2 s (it answers from its own memory of 8 s). One <img> per path
// lives across the re-renders of a page, so that a refresh never blanks it.
// Pictures are asked for only while the page shows, and a new one only once
// the last one has arrived (or failed), so that no request is cut short.
const REFRESH_MS = 2000;
const VIDEO = new Set(['AV1', 'VP8', 'VP9', 'H265', 'H264', 'MPEG-4 Video', 'MPEG-1/2 Video', 'M-JPEG']);
const thumbs = new Map();

// Whether a path of /api/paths carries a picture to show.
export function hasVideo(p) {
  const codecs = (p.tracks2 && p.tracks2.length) ? p.tracks2.map((t) => t.codec) : (p.tracks || []);
  return codecs.some((c) => VIDEO.has(c));
}

// The picture element of a path; hidden while the server has none. Only a
// page on show (`shown`) asks for newer pictures.
export function liveThumb(name, shown) {
  let t = thumbs.get(name);
  if (!t) {
    const img = document.createElement('img');
    img.className = 'live-thumb';
    img.alt = `picture of ${name}`;
    img.width = 160;
    img.height = 90;
    img.dataset.path = name;
    t = { img, asked: 0, loading: false };
    img.addEventListener('load', () => { t.loading = false; img.dataset.state = 'ok'; });
    img.addEventListener('error', () => { t.loading = false; img.dataset.state = 'none'; });
    thumbs.set(name, t);
  }
  const now = Date.now();
  if (shown && !t.loading && now - t.asked >= REFRESH_MS) {
    t.asked = now;
    t.loading = true;
    t.img.src = `/api/live/thumb?path=${encodeURIComponent(name)}&t=${now}`;
  }
  return t.img;
}
