// Small line charts as inline SVG: one or more series over a common x axis,
// scaled to the largest value, with the top value as a label.
const NS = 'http://www.w3.org/2000/svg';

function svg(tag, attrs) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// Returns an element holding the chart. series: [{values: [[x, y], ...], cls: 'line-kbps', title: 'kbit/s'}];
// opts: {width, height, xMin, xMax, unit}. Values below 0 (unknown) break
// the line.
export function lineChart(series, opts = {}) {
  const w = opts.width || 600;
  const h = opts.height || 120;
  const pad = 4;
  let xMin = opts.xMin;
  let xMax = opts.xMax;
  let yMax = 0;
  for (const s of series) {
    for (const [x, y] of s.values) {
      if (xMin === undefined || x < xMin) xMin = x;
      if (xMax === undefined || x > xMax) xMax = x;
      if (y > yMax) yMax = y;
    }
  }
  if (xMin === undefined) { xMin = 0; xMax = 1; }
  if (xMax === xMin) xMax = xMin + 1;
  const top = yMax > 0 ? yMax * 1.1 : 1;
  const px = (x) => pad + ((x - xMin) / (xMax - xMin)) * (w - 2 * pad);
  const py = (y) => h - pad - (y / top) * (h - 2 * pad);
  const root = svg('svg', { class: 'chart', viewBox: `0 0 ${w} ${h}`, preserveAspectRatio: 'none', role: 'img' });
  root.append(svg('line', { class: 'chart-axis', x1: pad, y1: h - pad, x2: w - pad, y2: h - pad }));
  for (const s of series) {
    let d = '';
    let pen = false;
    for (const [x, y] of s.values) {
      if (y < 0) { pen = false; continue; }
      d += `${pen ? 'L' : 'M'}${px(x).toFixed(1)},${py(y).toFixed(1)}`;
      pen = true;
    }
    const path = svg('path', { class: `chart-line ${s.cls || ''}`, d, 'vector-effect': 'non-scaling-stroke' });
    if (s.title) {
      const t = svg('title', {});
      t.textContent = s.title;
      path.append(t);
    }
    root.append(path);
  }
  // The top value, outside the drawing so that its text is not stretched.
  const box = document.createElement('div');
  box.className = 'chart-box';
  const label = document.createElement('span');
  label.className = 'chart-label';
  label.textContent = `${Math.round(yMax * 10) / 10}${opts.unit ? ` ${opts.unit}` : ''}`;
  box.append(label, root);
  return box;
}
