// The layout probe both browser engines (and brevant's window) run inside a
// report page: with the details panel opened on an object, no shown panel
// covers another, the status bar or the fitted picture, and the picture fills
// the free area that the panels leave. Returns what it measured and the
// checks that failed.
async function layoutProbe() {
  const fail = [], data = {};
  const check = (ok, what) => { if (!ok) fail.push(what); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const frame = () => new Promise(r => requestAnimationFrame(() => r()));
  for (let i = 0; i < 2400 && !view.ready; i++) await sleep(25);
  if (!view.ready) return { failures: ['the background picture never loaded'], data };

  // The details panel, opened as a click on the best-ranked object opens it.
  const o = LISTS.M[0] || LISTS.NGC[0] || LISTS.IC[0] || LISTS.star[0];
  if (o) click(o.x * view.zoom + view.ox, o.y * view.zoom + view.oy, {});
  // The page lays its panels out on the next animation frame (and again when
  // one resizes): measured once they stand still for two frames running.
  const rects = () => JSON.stringify(Array.from(document.querySelectorAll('body > .panel')).filter(p => !p.hidden)
    .map(p => { const r = p.getBoundingClientRect(); return [p.id, r.left, r.top, r.width, r.height]; }));
  for (let i = 0, still = 0, last = ''; i < 1200 && still < 2; i++) {
    await frame();
    const now = rects();
    still = now === last && !layoutPending ? still + 1 : 0;
    last = now;
  }

  const rect = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const W = window.innerWidth, H = window.innerHeight;
  data.window = [W, H];
  data.panels = {};
  for (const p of document.querySelectorAll('body > .panel')) if (!p.hidden && !p.dataset.float) data.panels[p.id] = rect(p);
  data.status = rect(document.getElementById('status'));
  const a = freeArea();
  data.free = [a.x, a.y, a.w, a.h];
  data.picture = pictureRect();
  check(!!data.panels.details, 'the details panel did not open');

  const overlap = (r, s) => r[0] < s[0] + s[2] - 0.5 && s[0] < r[0] + r[2] - 0.5 && r[1] < s[1] + s[3] - 0.5 && s[1] < r[1] + r[3] - 0.5;
  const boxes = Object.entries(data.panels).concat([['status', data.status]]);
  for (let i = 0; i < boxes.length; i++) {
    const [n, r] = boxes[i];
    check(r[0] >= -0.5 && r[1] >= -0.5 && r[0] + r[2] <= W + 0.5 && r[1] + r[3] <= H + 0.5, `${n} leaves the window: ${r}`);
    for (let j = i + 1; j < boxes.length; j++) check(!overlap(r, boxes[j][1]), `${n} and ${boxes[j][0]} overlap: ${r} / ${boxes[j][1]}`);
  }
  const [px, py, pw, ph] = data.picture;
  check(px >= a.x - 0.5 && py >= a.y - 0.5 && px + pw <= a.x + a.w + 0.5 && py + ph <= a.y + a.h + 0.5,
    `the picture ${data.picture} is not inside the free area ${data.free}`);
  check(Math.abs(pw - a.w) < 1 || Math.abs(ph - a.h) < 1, `the picture ${data.picture} is not fitted to the free area ${data.free}`);
  for (const [n, r] of boxes) check(!overlap(r, data.picture), `${n} covers the picture: ${r} / ${data.picture}`);
  check(pw >= 0.3 * W, `the picture is only ${Math.round(pw)} px wide`);

  return { failures: fail, data };
}

// The label probe: draws once at a label size (the "Label size" slider's
// factor) and measures every text the canvas painted by its inked box, in
// canvas pixels. No two texts of different labels may touch (the lines of one
// label, and the rows of the information panels, go together), every text
// lies on the shown part of the picture, and in the window none lies under a
// shown panel or the status bar. With `bake` the host's bake for Save as is
// measured instead (the picture alone at its own size), where no text lies
// under an information panel the bake painted. The label boxes the placement
// chose are checked the same way.
async function labelProbe(factor, bake) {
  const fail = [], data = {};
  const check = (ok, what) => { if (!ok) fail.push(what); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let i = 0; i < 2400 && !view.ready; i++) await sleep(25);
  if (!view.ready) return { failures: ['the background picture never loaded'], data };
  const slider = document.getElementById('fontScale');
  if (slider) slider.value = String(factor);
  themeFontScale = null;
  data.factor = labelFactor();
  check(Math.abs(data.factor - factor) < 1e-9, `the label size is ${data.factor}, not ${factor}`);

  const drawings = [];
  let cur = null, group = null, seq = 0;
  const fillText = ctx.fillText, strokeText = ctx.strokeText, fillRect = ctx.fillRect, paint = window.__skyPaintTextLines;
  const innerDraw = draw, innerPanels = drawExportPanels;
  const record = function (t, x, y) {
    if (cur && ctx.globalAlpha > 0 && String(t).trim()) {
      const m = ctx.measureText(t), T = ctx.getTransform();
      const l = x - m.actualBoundingBoxLeft, r = x + m.actualBoundingBoxRight;
      const u = y - m.actualBoundingBoxAscent, d = y + m.actualBoundingBoxDescent;
      cur.texts.push({ text: String(t), group: group || 'text' + (++seq), box: [l * T.a + T.e, u * T.d + T.f, (r - l) * T.a, (d - u) * T.d] });
    }
  };
  ctx.fillText = function (t, x, y) { record(t, x, y); return fillText.apply(this, arguments); };
  ctx.strokeText = function (t, x, y) { record(t, x, y); return strokeText.apply(this, arguments); };
  // The information panels a bake paints: their boxes.
  ctx.fillRect = function (x, y, w, h) {
    if (cur && group === 'panels') { const T = ctx.getTransform(); cur.panels.push([x * T.a + T.e, y * T.d + T.f, w * T.a, h * T.d]); }
    return fillRect.apply(this, arguments);
  };
  window.__skyPaintTextLines = function () {
    group = 'label' + (++seq);
    try { return paint.apply(this, arguments); } finally { group = null; }
  };
  drawExportPanels = function () {
    group = 'panels';
    try { return innerPanels.apply(this, arguments); } finally { group = null; }
  };
  draw = function () {
    cur = { texts: [], panels: [], bake: !!window.__skyBake, canvas: [canvas.width, canvas.height] };
    try { innerDraw(); } finally {
      const k = drawScale(), pr = pictureRect();
      cur.picture = pr.map(v => v * k);
      cur.boxes = LB.boxes.map(b => [b[0] * k, b[1] * k, b[2] * k, b[3] * k, b[4], b[5] || '']);
      drawings.push(cur);
      cur = null;
    }
  };
  try {
    if (bake) window.__skyBakeOverlay(false);
    else draw();
  } finally {
    ctx.fillText = fillText; ctx.strokeText = strokeText; ctx.fillRect = fillRect; window.__skyPaintTextLines = paint;
    draw = innerDraw; drawExportPanels = innerPanels;
  }
  // The bake's last drawing of the whole overlay is the one it hands back.
  const d = bake ? drawings.filter(x => x.bake).pop() : drawings.find(x => !x.bake);
  if (!d) return { failures: ['nothing was drawn'], data };

  const meets = (a, b) => a[0] < b[0] + b[2] - 0.5 && b[0] < a[0] + a[2] - 0.5 && a[1] < b[1] + b[3] - 0.5 && b[1] < a[1] + a[3] - 0.5;
  const round = b => b.slice(0, 4).map(v => Math.round(v * 10) / 10);
  const texts = d.texts;
  for (let i = 0; i < texts.length; i++)
    for (let j = i + 1; j < texts.length; j++) {
      const a = texts[i], b = texts[j];
      if (a.group !== b.group && meets(a.box, b.box)) fail.push(`"${a.text}" ${round(a.box)} and "${b.text}" ${round(b.box)} touch`);
    }
  const [px, py, pw, ph] = d.picture;
  const x0 = Math.max(0, px), y0 = Math.max(0, py), x1 = Math.min(d.canvas[0], px + pw), y1 = Math.min(d.canvas[1], py + ph);
  const k = bake ? d.canvas[0] / Math.max(1, viewWidth()) : 1;
  for (const t of texts) {
    const [l, u, w, h] = t.box;
    check(l >= x0 - k && u >= y0 - k && l + w <= x1 + k && u + h <= y1 + k, `"${t.text}" ${round(t.box)} leaves the shown picture ${[x0, y0, x1, y1]}`);
  }
  if (!bake) {
    const over = Array.from(document.querySelectorAll('body > .panel, #status')).filter(e => !e.hidden)
      .map(e => { const r = e.getBoundingClientRect(); return [e.id, [r.left, r.top, r.width, r.height]]; }).filter(([, r]) => r[2] > 0 && r[3] > 0);
    for (const t of texts) for (const [id, r] of over) check(!meets(t.box, r), `"${t.text}" ${round(t.box)} lies under ${id}`);
  }
  for (const t of texts) for (const p of d.panels)
    check(t.group === 'panels' || !meets(t.box, p), `"${t.text}" ${round(t.box)} lies under a painted panel ${round(p)}`);
  const boxes = d.boxes;
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++)
      check(!meets(boxes[i], boxes[j]), `the label boxes of ${boxes[i][4]} ${round(boxes[i])} and ${boxes[j][4]} ${round(boxes[j])} intersect`);
  data.labels = new Set(texts.filter(t => t.group.startsWith('label')).map(t => t.group)).size;
  data.grid = boxes.filter(b => b[5] === 'grid').length;
  data.boxes = boxes.length;
  data.texts = texts.length;
  data.panels = d.panels.length;
  data.canvas = d.canvas;
  return { failures: fail, data };
}
