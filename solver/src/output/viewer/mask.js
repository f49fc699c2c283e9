// ---- landscape mask: horizon curve, detection, editing, clip, overlay ----
// Positions are picture pixels; the lift is added when the curve is used.

let MASK = { controls: null, curve: null, history: [], drag: null, clipped: false };

function flatDefault(w, h) { return [0, w / 4, w / 2, 3 * w / 4, w].map(x => ({ x, y: 0.72 * h })); }

function sortControls(pts) {
  return pts.filter(p => p && isFinite(p.x) && isFinite(p.y)).sort((a, b) => a.x - b.x);
}

// The curve's samples through the control points (Catmull-Rom).
function curveFromControls(ctrl, w, h, n) {
  n = n || 96;
  const pts = sortControls(ctrl || []);
  if (!pts.length) return flatDefault(w, h);
  const xs = s => w * s / (n - 1);
  if (pts.length === 1) return Array.from({ length: n }, (_, s) => ({ x: xs(s), y: pts[0].y }));
  if (pts[0].x > 0) pts.unshift({ x: 0, y: pts[0].y });
  if (pts[pts.length - 1].x < w) pts.push({ x: w, y: pts[pts.length - 1].y });
  const last = pts.length - 1, out = [];
  for (let s = 0; s < n; s++) {
    const x = xs(s);
    let i = 0;
    while (i < last - 1 && x > pts[i + 1].x) i++;
    const p0 = pts[Math.max(0, i - 1)].y, p1 = pts[i].y, p2 = pts[Math.min(last, i + 1)].y, p3 = pts[Math.min(last, i + 2)].y;
    const t = Math.max(0, Math.min(1, (x - pts[i].x) / Math.max(1e-6, pts[Math.min(last, i + 1)].x - pts[i].x)));
    const y = 0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t + (3 * p1 - p0 - 3 * p2 + p3) * t * t * t);
    out.push({ x, y: Math.max(-0.05 * h, Math.min(1.08 * h, y)) });
  }
  return out;
}

// y of a curve at x by linear interpolation (no lift).
function curveYAt(curve, x, h) {
  if (!curve || !curve.length) return 0.68 * h;
  if (x <= curve[0].x) return curve[0].y;
  const n = curve.length;
  if (x >= curve[n - 1].x) return curve[n - 1].y;
  let i = 0;
  while (i < n - 2 && x > curve[i + 1].x) i++;
  const a = curve[i], b = curve[i + 1], t = (x - a.x) / Math.max(1e-9, b.x - a.x);
  return a.y + (b.y - a.y) * t;
}

function controlsFromCurve(curve, w, h, n) {
  n = n || 9;
  return Array.from({ length: n }, (_, i) => {
    const x = w * i / (n - 1);
    return { x, y: curve && curve.length ? curveYAt(curve, x, h) : 0.72 * h };
  });
}

function maskLiftPx() { return val('maskLift') / 100 * META.h; }
function ensureMask() {
  if (!MASK.curve) autoMask(false);
  if (!MASK.controls) MASK.controls = controlsFromCurve(MASK.curve, META.w, META.h, 9);
}
function rebuildCurve() { MASK.curve = curveFromControls(MASK.controls, META.w, META.h); }

function horizonYAt(x) {
  ensureMask();
  return curveYAt(MASK.curve, x, META.h) + maskLiftPx();
}

// Horizon of a picture's RGBA pixels (W x H) as 17 points in picture pixels.
// Per-pixel luminance, saturation, texture and star hits are summed once into
// integral tables, so that every band's means cost four look-ups.
function detectHorizon(px, W, H, w, h) {
  const lum = new Float64Array(W * H), satv = new Float64Array(W * H);
  for (let k = 0, i = 0; k < W * H; k++, i += 4) {
    lum[k] = (px[i] + px[i + 1] + px[i + 2]) / 3;
    satv[k] = Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]);
  }
  const abs = Math.abs;
  const L = (x, y) => lum[(y < 0 ? 0 : y >= H ? H - 1 : y) * W + (x < 0 ? 0 : x >= W ? W - 1 : x)];
  const W1 = W + 1, S = [0, 1, 2, 3].map(() => new Float64Array(W1 * (H + 1)));
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
    const c = L(x, y), a = L(x - 1, y), b = L(x + 1, y), u = L(x, y - 1), d = L(x, y + 1);
    const tex = (abs(c - a) + abs(c - b) + abs(c - u) + abs(c - d)) / 4;
    const sat = satv[y * W + x];
    const fine = abs(L(x - 2, y) - L(x + 2, y)) + abs(L(x, y - 2) - L(x, y + 2));
    const star = c - (a + b + u + d) / 4 > 30 && c > 55 && sat < 72 && fine < 150 ? 1 : 0;
    const vals = [c, tex, sat, star], o = (y + 1) * W1 + x + 1;
    for (let t = 0; t < 4; t++) S[t][o] = vals[t] + S[t][o - 1] + S[t][o - W1] - S[t][o - W1 - 1];
  }
  const rectSum = (t, xa, ya, xb, yb) => S[t][(yb + 1) * W1 + xb + 1] - S[t][ya * W1 + xb + 1] - S[t][(yb + 1) * W1 + xa] + S[t][ya * W1 + xa];
  const band = (x0, rx, y0, y1) => {
    const ya = Math.max(1, Math.round(y0)), yb = Math.min(H - 2, Math.round(y1));
    const xa = Math.max(1, x0 - rx), xb = Math.min(W - 2, x0 + rx);
    if (yb < ya || xb < xa) return { l: 0, tex: 0, sat: 0, stars: 0 };
    const n = (yb - ya + 1) * (xb - xa + 1);
    return { l: rectSum(0, xa, ya, xb, yb) / n, tex: rectSum(1, xa, ya, xb, yb) / n, sat: rectSum(2, xa, ya, xb, yb) / n, stars: rectSum(3, xa, ya, xb, yb) / n };
  };
  const fg = b => 1.5 * b.tex + 0.13 * b.l + 0.12 * b.sat - 22 * b.stars;
  const ys = [];
  let transitions = 0;
  for (let p = 0; p < 17; p++) {
    const x0 = Math.round((p + 0.5) * W / 17), rx = Math.max(2, Math.round(0.38 * W / 17));
    const top = band(x0, rx, 0.03 * H, 0.20 * H), bottom = band(x0, rx, 0.66 * H, 0.96 * H);
    let hy, strength;
    if (fg(top) > 38 && top.l > 34 && top.stars < 0.018) {
      hy = 0.06 * H; strength = 18;
    } else {
      const thr = fg(top) + Math.max(9, 0.30 * (fg(bottom) - fg(top)));
      hy = 1.05 * H; strength = -Infinity;
      let best = -Infinity;
      const xa = Math.max(1, x0 - rx), xb = Math.min(W - 2, x0 + rx);
      for (let y = Math.round(0.14 * H); y < Math.round(0.94 * H); y++) {
        const above = band(x0, rx, y - 0.10 * H, y - 0.025 * H), below = band(x0, rx, y + 0.025 * H, y + 0.15 * H);
        let edge = 0, ne = 0;
        for (let x = xa; x <= xb; x++) { edge += abs(L(x, y - 4) - L(x, y + 4)); ne++; }
        edge = ne ? edge / ne : 0;
        const skyTerm = 0.08 * Math.max(0, 105 - above.l) + 20 * above.stars - 0.35 * above.tex;
        const score = 1.15 * Math.max(0, fg(below) - fg(above)) + 1.35 * Math.max(0, fg(below) - thr) + 0.20 * edge + skyTerm - 3 * y / H;
        if (score > best) { best = score; if (score > 0) { hy = y; strength = score; } }
      }
      if (!(best > 0)) { hy = 1.05 * H; strength = 0; }
    }
    if (strength > 8 && hy < H) transitions++;
    ys.push(hy / H * h);
  }
  let pts = ys.map((y, p) => ({ x: w * p / 16, y }));
  if (transitions < Math.max(3, Math.round(0.20 * 17))) {
    pts = pts.map(p => ({ x: p.x, y: 1.05 * h }));
  } else {
    const m = ys.slice().sort((a, b) => a - b)[8];
    const raise = m < 0.62 * h ? 0.32 * h : 0.14 * h;
    pts = pts.map(p => ({ x: p.x, y: Math.max(p.y - raise, 0) }));
  }
  for (let pass = 0; pass < 3; pass++) {
    const prev = pts.map(p => p.y);
    for (let i = 1; i < pts.length - 1; i++) pts[i].y = (prev[i - 1] + 2 * prev[i] + prev[i + 1]) / 4;
  }
  return pts;
}

// The picture reduced to W x H RGBA pixels by block means over its own
// pixels, read in strips: the same numbers in every engine, whatever its
// image smoothing does.
function reducedPixels(img, W, H) {
  const jw = img.naturalWidth || META.jw, jh = img.naturalHeight || META.jh;
  const sums = new Float64Array(W * H * 4), counts = new Float64Array(W * H);
  const rows = Math.max(1, Math.min(jh, Math.floor(8e6 / jw)));
  const strip = document.createElement('canvas');
  strip.width = jw; strip.height = rows;
  const g = strip.getContext('2d', { willReadFrequently: true });
  const colOf = new Int32Array(jw);
  for (let x = 0; x < jw; x++) colOf[x] = Math.min(W - 1, Math.floor(x * W / jw));
  for (let y0 = 0; y0 < jh; y0 += rows) {
    const n = Math.min(rows, jh - y0);
    g.clearRect(0, 0, jw, rows);
    g.drawImage(img, 0, y0, jw, n, 0, 0, jw, n);
    const d = g.getImageData(0, 0, jw, n).data;
    for (let y = 0; y < n; y++) {
      const ry = Math.min(H - 1, Math.floor((y0 + y) * H / jh)) * W;
      for (let x = 0, i = y * jw * 4; x < jw; x++, i += 4) {
        const k = ry + colOf[x], o = k * 4;
        sums[o] += d[i]; sums[o + 1] += d[i + 1]; sums[o + 2] += d[i + 2];
        counts[k]++;
      }
    }
  }
  const out = new Uint8ClampedArray(W * H * 4);
  for (let k = 0; k < W * H; k++) {
    const c = counts[k] || 1;
    out[k * 4] = sums[k * 4] / c; out[k * 4 + 1] = sums[k * 4 + 1] / c; out[k * 4 + 2] = sums[k * 4 + 2] / c; out[k * 4 + 3] = 255;
  }
  return out;
}

function autoMask(redraw) {
  const w = META.w, h = META.h;
  try {
    if (!bgImage || !view.ready) throw new Error('no picture');
    const W = 260, H = Math.max(90, Math.round(260 * h / w));
    const px = reducedPixels(bgImage, W, H);
    const pts = detectHorizon(px, W, H, w, h);
    MASK.controls = controlsFromCurve(pts, w, h, 11);
  } catch (e) {
    MASK.controls = flatDefault(w, h);
  }
  MASK.history = [];
  rebuildCurve();
  if (redraw) draw();
}

function flatMask() { MASK.history = []; MASK.controls = flatDefault(META.w, META.h); rebuildCurve(); draw(); }
function startManualMask() {
  MASK.history = []; MASK.controls = []; MASK.curve = flatDefault(META.w, META.h);
  setChecked('maskShow', true); setChecked('lyMask', true);
}
function undoMaskPoint() {
  ensureMask();
  const p = MASK.history.pop();
  if (p) { const i = MASK.controls.indexOf(p); if (i >= 0) MASK.controls.splice(i, 1); }
  else MASK.controls.pop();
  rebuildCurve(); draw();
}
function simplifyMaskControls() { ensureMask(); MASK.controls = controlsFromCurve(MASK.curve, META.w, META.h, 9); rebuildCurve(); draw(); }

function maskEditing() { return on('maskEdit') || on('maskDraw'); }
function hitMaskControl(sx, sy) {
  if (!MASK.controls) return null;
  const lift = maskLiftPx();
  let best = null, bd = 16;
  for (const p of MASK.controls) {
    const [X, Y] = toScreen(p.x, p.y + lift);
    const d = Math.hypot(X - sx, Y - sy);
    if (d <= bd) { bd = d; best = p; }
  }
  return best;
}
function removeMaskControl(p) {
  if (!p || !MASK.controls || MASK.controls.length <= 2) return false;
  const i = MASK.controls.indexOf(p);
  if (i < 0) return false;
  MASK.controls.splice(i, 1);
  const j = MASK.history.indexOf(p); if (j >= 0) MASK.history.splice(j, 1);
  rebuildCurve();
  return true;
}
function clampedMaskPoint(sx, sy) {
  const [x, y] = toPicture(sx, sy), h = META.h;
  return { x: Math.max(0, Math.min(META.w, x)), y: Math.max(-0.05 * h, Math.min(1.08 * h, y - maskLiftPx())) };
}
function beginMaskEdit(sx, sy, button) {
  if (!maskEditing()) return false;
  ensureMask();
  const [x, y] = toPicture(sx, sy);
  if (x < 0 || y < 0 || x > META.w || y > META.h) return false;
  let p = hitMaskControl(sx, sy);
  if (button === 2) {
    if (p && MASK.controls.length > 2) { removeMaskControl(p); draw(); return true; }
    return false;
  }
  if (!p) {
    const nearCurve = Math.abs(toScreen(x, horizonYAt(x))[1] - sy) <= 24;
    if (on('maskDraw') || (on('maskEdit') && nearCurve)) {
      p = clampedMaskPoint(sx, sy);
      MASK.controls.push(p);
      MASK.controls = sortControls(MASK.controls);
      MASK.history.push(p);
      setChecked('maskShow', true);
    }
  }
  if (!p && on('maskEdit') && MASK.controls.length) {
    p = MASK.controls.reduce((a, b) => Math.abs(b.x - x) < Math.abs(a.x - x) ? b : a);
  }
  if (!p) return false;
  MASK.drag = p;
  moveMaskControl(sx, sy);
  return true;
}
function moveMaskControl(sx, sy) {
  if (!MASK.drag) return;
  const q = clampedMaskPoint(sx, sy);
  MASK.drag.x = q.x; MASK.drag.y = q.y;
  MASK.controls = sortControls(MASK.controls);
  rebuildCurve(); draw();
}
function endMaskEdit() { const was = !!MASK.drag; MASK.drag = null; return was; }

function horizonScreenPoints() {
  const lift = maskLiftPx();
  return MASK.curve.map(p => toScreen(p.x, p.y + lift));
}

function beginSkyClip() {
  MASK.clipped = false;
  if (!on('lyMask')) return;
  ensureMask();
  const [rx, ry, rw, rh] = pictureRect();
  const pts = horizonScreenPoints();
  ctx.save();
  ctx.beginPath();
  ctx.moveTo(rx - 80, ry - 80);
  ctx.lineTo(rx + rw + 80, ry - 80);
  for (let i = pts.length - 1; i >= 0; i--) ctx.lineTo(pts[i][0], pts[i][1]);
  ctx.closePath();
  ctx.clip();
  MASK.clipped = true;
}
function endSkyClip() { if (MASK.clipped) ctx.restore(); MASK.clipped = false; }

function drawMaskOverlay() {
  if (!on('maskShow') && !on('maskEdit') && !on('maskDraw')) return;
  ensureMask();
  const colour = col('colMask'), pts = horizonScreenPoints();
  const [rx, ry, rw, rh] = pictureRect();
  ctx.save();
  ctx.beginPath();
  pts.forEach((p, i) => i ? ctx.lineTo(p[0], p[1]) : ctx.moveTo(p[0], p[1]));
  ctx.lineTo(rx + rw, ry + rh + 80); ctx.lineTo(rx, ry + rh + 80); ctx.closePath();
  ctx.fillStyle = alpha(colour, 0.16); ctx.fill();
  const stroke = (wd, a, dash) => {
    ctx.beginPath(); pts.forEach((p, i) => i ? ctx.lineTo(p[0], p[1]) : ctx.moveTo(p[0], p[1]));
    ctx.setLineDash(dash); ctx.lineWidth = wd; ctx.strokeStyle = alpha(colour, a); ctx.stroke();
  };
  stroke(2, 0.9, [8, 5]);
  const F = val('maskFeather') * view.zoom;
  if (F > 0) for (let k = 1; k <= 4; k++) stroke(F * k / 4, 0.18 / k, []);
  if (maskEditing()) {
    const lift = maskLiftPx();
    ctx.setLineDash([]);
    for (const p of MASK.controls) {
      const [X, Y] = toScreen(p.x, p.y + lift);
      ctx.beginPath(); ctx.arc(X, Y, 5.5, 0, 2 * Math.PI);
      ctx.fillStyle = alpha(colour, 0.95); ctx.fill();
      ctx.lineWidth = 1.5; ctx.strokeStyle = 'rgba(0,0,0,0.85)'; ctx.stroke();
    }
  }
  ctx.restore();
}
