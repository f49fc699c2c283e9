// The report page's drawing speed in headless Chromium: the median draw()
// over 50 repaints of a 6000 x 4000 report (3000 deep-sky objects, 20,000
// catalogue stars) with the default controls and with starMag 18, at the
// fitted view and at 4x zoom, against a bare drawImage of the background at
// the same view in the same page.
//
//   node viewer_bench.js REPORTS   (REPORTS/bench from make_reports.py --only wide,bench)
'use strict';
const path = require('node:path');
const { Browser, serve } = require('../viewer/chromium.js');

const MEASURE = `(async () => {
  for (let i = 0; i < 400 && !view.ready; i++) await new Promise(r => setTimeout(r, 25));
  const median = f => { const t = []; for (let i = 0; i < 50; i++) { const t0 = performance.now(); f(); t.push(performance.now() - t0); }
    t.sort((a, b) => a - b); return (t[24] + t[25]) / 2; };
  const bare = () => { const [x, y, w, h] = pictureRect(); ctx.drawImage(bgImage, x, y, w, h); ctx.getImageData(0, 0, 1, 1); };
  const paint = () => { draw(); ctx.getImageData(0, 0, 1, 1); };
  const set = (id, v) => { const e = document.getElementById(id); e.value = v; };
  const out = {};
  for (const [zoomName, z] of [['fitted', 1], ['4x', 4]]) {
    fit();
    if (z !== 1) { const cx = canvas.width / 2, cy = canvas.height / 2; view.ox = cx - (cx - view.ox) * z; view.oy = cy - (cy - view.oy) * z; view.zoom *= z; }
    for (const [ctlName, mag] of [['default', 6.5], ['starMag 18', 18]]) {
      set('starMag', mag);
      paint();
      const d = median(paint), b = median(bare);
      out[zoomName + ', ' + ctlName] = { drawMs: d, bareMs: b, ratio: d / b };
    }
  }
  return out;
})()`;

(async () => {
  const reports = process.argv[2];
  if (!reports) { console.error('usage: node viewer_bench.js REPORTS'); process.exit(2); }
  const server = await serve(reports);
  const browser = await Browser.launch({ width: 1280, height: 800 });
  try {
    const page = await browser.page();
    await page.goto(server.url + 'bench/preview.html');
    const r = await page.evaluate(MEASURE);
    for (const [k, v] of Object.entries(r))
      console.log(`${k.padEnd(22)} draw ${v.drawMs.toFixed(2)} ms  bare ${v.bareMs.toFixed(2)} ms  ratio ${v.ratio.toFixed(2)}`);
    if (page.errors.length) console.log('script errors:', page.errors);
  } finally {
    await browser.close();
    await server.close();
  }
})();
