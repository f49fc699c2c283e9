// ---- label placement and painting ----
// Per drawing: the placed boxes, the identities and name keys shown, and the
// clickable objects (identity -> {o, kind}).

let LB = { boxes: [], ids: new Set(), keys: new Set(), rings: [], area: null, blocked: [] };
let CLICKABLE = new Map();

const SPLIT_CAPTIONS = ['RA', 'Dec', 'V mag', 'Measured', 'Phot V', 'Flux', 'SNR', 'Difference', 'Magnitude', 'Size',
  'Star ID', 'Catalog', 'Common', 'Type', 'Aliases', 'Pixel'];

function resetLabels() {
  LB = { boxes: [], ids: new Set(), keys: new Set(), rings: [], area: null, blocked: [] };
  CLICKABLE = new Map();
}

// Where labels may go: the part of the picture the view shows, 4 px in from
// its edges (a label is never cut by the picture's edge, and never spills
// onto the window's margin beside the picture), as [x0, y0, x1, y1].
function labelArea() {
  if (LB.area) return LB.area;
  const W = viewWidth(), H = viewHeight();
  let x0 = 0, y0 = 0, x1 = W, y1 = H;
  if (typeof view !== 'undefined' && view && typeof META !== 'undefined' && META && META.w > 0 && META.h > 0) {
    const [rx, ry, rw, rh] = pictureRect();
    x0 = Math.max(x0, rx); y0 = Math.max(y0, ry); x1 = Math.min(x1, rx + rw); y1 = Math.min(y1, ry + rh);
  }
  LB.area = [x0 + 4, y0 + 4, x1 - 4, y1 - 4];
  return LB.area;
}
function insideArea(b) {
  const a = labelArea();
  return b[0] >= a[0] && b[1] >= a[1] && b[0] + b[2] <= a[2] && b[1] + b[3] <= a[3];
}

// What lies over the labels, as boxes no label may take: in the window its
// shown panels and the status bar (a see-through panel over the picture
// would otherwise show labels running under it); in a bake the information
// panels whose places an earlier drawing of it chose, with their margin.
function windowBlocked() {
  const bake = typeof bakeState === 'function' ? bakeState() : null;
  if (bake) return (Array.isArray(bake.panels) ? bake.panels : []).map(p => [p[0] - 6, p[1] - 6, p[2] + 12, p[3] + 12]);
  if (typeof document === 'undefined') return [];
  const out = [];
  for (const e of document.querySelectorAll('body > .panel, #status')) {
    if (e.hidden) continue;
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) out.push([r.left, r.top, r.width, r.height]);
  }
  return out;
}

// Whether a label box is free: inside the label area, on no placed label
// (grid labels included) and under nothing the window lays over the canvas.
function boxFree(b) {
  return insideArea(b) && !LB.boxes.some(p => overlapArea(p, b) > 0) && !LB.blocked.some(p => overlapArea(p, b) > 0);
}

// A box moved the least way into the label area (null when it is wider or
// taller than the area).
function shiftedInside(b) {
  const a = labelArea();
  if (b[2] > a[2] - a[0] || b[3] > a[3] - a[1]) return null;
  const dx = Math.max(a[0] - b[0], Math.min(0, a[2] - (b[0] + b[2])));
  const dy = Math.max(a[1] - b[1], Math.min(0, a[3] - (b[1] + b[3])));
  return dx || dy ? [dx, dy] : null;
}

function nameKey(text) {
  const s = String(text);
  const cut = s.search(/[·/\n]/);
  return (cut >= 0 ? s.slice(0, cut) : s).toLowerCase().replace(/[^a-z0-9]/g, '');
}

// Lines of a label: long texts of several " · " parts go on several lines.
function labelLines(text) {
  const parts = String(text).split(' · ');
  if (parts.length <= 2 || text.length <= 38) return [String(text)];
  const starts = SPLIT_CAPTIONS.some(c => parts[1] === c || parts[1].startsWith(c + ' '));
  const lines = starts ? [parts[0]] : [parts[0] + ' · ' + parts[1]];
  return lines.concat(parts.slice(starts ? 1 : 2));
}

function labelSeats(x, y) {
  const s = [[x + 8, y - 7], [x + 10, y + 16], [x - 8, y - 7], [x - 8, y + 16], [x + 8, y - 22]];
  for (const r of [12, 24, 36, 48])
    for (let k = 0; k < 8; k++) {
      const a = k * Math.PI / 4 - 0.85;
      s.push([x + r * Math.cos(a), y + r * Math.sin(a)]);
    }
  return s;
}

// A theme's label size is kept exactly (1.18 is not on the slider's 0.05
// steps) until the slider itself moves.
let themeFontScale = null;
function labelFactor() {
  const el = typeof document !== 'undefined' && document.getElementById('fontScale');
  const v = themeFontScale !== null ? themeFontScale : el ? parseFloat(el.value) : 1;
  return isFinite(v) ? Math.max(0.7, Math.min(1.8, v)) : 1;
}

function fontStack() {
  const el = typeof document !== 'undefined' && document.getElementById('fontFamily');
  return FONT_STACKS[el ? el.value : 'system'] || FONT_STACKS.system;
}
const FONT_STACKS = {
  system: '-apple-system, BlinkMacSystemFont, "SF Pro Text", Helvetica, Arial, sans-serif',
  serif: 'Georgia, "Times New Roman", serif',
  mono: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  condensed: '"Arial Narrow", "Avenir Next Condensed", Arial, sans-serif',
};
function fontPx(px) { return Math.max(8, Math.round(px * labelFactor())); }
function font(weight, px) { return weight + ' ' + fontPx(px) + 'px ' + fontStack(); }

function overlapArea(a, b) {
  const w = Math.min(a[0] + a[2], b[0] + b[2]) - Math.max(a[0], b[0]);
  const h = Math.min(a[1] + a[3], b[1] + b[3]) - Math.max(a[1], b[1]);
  return w > 0 && h > 0 ? w * h : 0;
}

// The label's box at a seat: it covers the lines as they are painted,
// downwards from the first baseline.
function labelBox(seat, widths, lh, fs) {
  const n = widths.length;
  return [seat[0] - 3, seat[1] - lh + 2, Math.max(...widths) + 6, n * lh + 3];
}

// Widths of label lines by font and text: the same labels come back at every drawing.
const TEXT_WIDTHS = new Map();
function textWidth(f, text) {
  const key = f + '\n' + text;
  let v = TEXT_WIDTHS.get(key);
  if (v === undefined) {
    if (TEXT_WIDTHS.size > 20000) TEXT_WIDTHS.clear();
    v = ctx.measureText(text).width;
    TEXT_WIDTHS.set(key, v);
  }
  return v;
}

// How far a label box is from a marked ring {x, y, r}: 0 when it reaches the
// ring's disk; between two such, the nearer of the box's middle to the outline.
function boxRingDistance(b, g) {
  const dx = Math.max(b[0] - g.x, 0, g.x - (b[0] + b[2]));
  const dy = Math.max(b[1] - g.y, 0, g.y - (b[1] + b[3]));
  return Math.max(0, Math.hypot(dx, dy) - g.r);
}
function boxMiddleDistance(b, g) { return Math.hypot(b[0] + b[2] / 2 - g.x, b[1] + b[3] / 2 - g.y) - g.r; }

// The rings by cells of 64 view pixels, made once per drawing; a ring sits in
// every cell its disk reaches.
const RING_CELL = 64;
function ringGrid() {
  if (LB.ringGrid) return LB.ringGrid;
  const grid = new Map();
  for (const g of LB.rings) {
    const x0 = Math.floor((g.x - g.r) / RING_CELL), x1 = Math.floor((g.x + g.r) / RING_CELL);
    const y0 = Math.floor((g.y - g.r) / RING_CELL), y1 = Math.floor((g.y + g.r) / RING_CELL);
    for (let cy = y0; cy <= y1; cy++) for (let cx = x0; cx <= x1; cx++) {
      const k = cx + ',' + cy;
      if (!grid.has(k)) grid.set(k, []);
      grid.get(k).push(g);
    }
  }
  LB.ringGrid = grid;
  return grid;
}

// Whether a label box is at least as near its own ring as any other ring
// (only rings whose disks come within that distance of the box can be nearer).
function nearestOwnRing(b, own) {
  const d = boxRingDistance(b, own), m = boxMiddleDistance(b, own), pad = d + 1;
  const grid = ringGrid(), seen = new Set();
  const x0 = Math.floor((b[0] - pad) / RING_CELL), x1 = Math.floor((b[0] + b[2] + pad) / RING_CELL);
  const y0 = Math.floor((b[1] - pad) / RING_CELL), y1 = Math.floor((b[1] + b[3] + pad) / RING_CELL);
  for (let cy = y0; cy <= y1; cy++) for (let cx = x0; cx <= x1; cx++) {
    for (const g of grid.get(cx + ',' + cy) || []) {
      if (g === own || seen.has(g) || (g.x === own.x && g.y === own.y)) continue;
      seen.add(g);
      const e = boxRingDistance(b, g);
      if (e < d || (e === d && boxMiddleDistance(b, g) < m)) return false;
    }
  }
  return true;
}

// A short line from a label that had to sit away from its object to the
// object's ring.
function paintLeader(b, own, colour) {
  const px = Math.max(b[0], Math.min(own.x, b[0] + b[2])), py = Math.max(b[1], Math.min(own.y, b[1] + b[3]));
  const d = Math.hypot(px - own.x, py - own.y);
  if (d <= own.r + 1) return;
  const k = own.r / d;
  ctx.save();
  ctx.strokeStyle = alpha(colour, 0.7);
  ctx.lineWidth = 1;
  ctx.beginPath(); ctx.moveTo(px, py); ctx.lineTo(own.x + (px - own.x) * k, own.y + (py - own.y) * k); ctx.stroke();
  ctx.restore();
}

// Places and paints a label near (x, y). With an anchor (the marked object's
// centre) the label sits where it is nearer its own ring than any other; when
// no such seat is free it sits at a free one with a leader to its ring.
function placeLabel(text, x, y, colour, id, force, anchor) {
  if (!text) return false;
  text = String(text);
  const key = nameKey(text);
  if (!force && key && LB.keys.has(key)) return false;
  const lines = labelLines(text);
  const seats = labelSeats(x, y);
  const layout = size => {
    const fs = fontPx(size), lh = Math.round(1.22 * fs);
    ctx.font = '600 ' + fs + 'px ' + fontStack();
    return { size, fs, lh, widths: lines.map(l => textWidth(ctx.font, l)) };
  };
  // A seat whose box crosses the label area's edge is also tried moved
  // inward, as long as the point it labels is inside the area itself: a
  // nudge of a few pixels right after the seat itself (so that a label a
  // hair too wide keeps its side), a longer move after every seat.
  const a = labelArea();
  const pointInside = x >= a[0] && x <= a[2] && y >= a[1] && y <= a[3];
  const candidates = L => {
    const out = [], later = [];
    for (const s of seats) {
      const b = labelBox(s, L.widths, L.lh, L.fs);
      out.push([s, b]);
      const d = pointInside ? shiftedInside(b) : null;
      if (!d) continue;
      const t = [s[0] + d[0], s[1] + d[1]];
      (Math.abs(d[0]) <= 12 && Math.abs(d[1]) <= 12 ? out : later).push([t, labelBox(t, L.widths, L.lh, L.fs)]);
    }
    return out.concat(later);
  };
  const own = anchor ? LB.rings.find(g => g.id === id) || { x: anchor[0], y: anchor[1], r: 0 } : null;
  let chosen = null;
  for (const near of own ? [true, false] : [false]) {
    for (let size = 12; size >= 8 && !chosen; size--) {
      const L = layout(size);
      for (const [s, b] of candidates(L)) {
        if (boxFree(b) && (!near || nearestOwnRing(b, own))) {
          chosen = { L, s, b, leader: own && !near };
          break;
        }
      }
    }
    if (chosen) break;
  }
  if (!chosen && force) {
    const L = layout(12);
    const boxes = candidates(L);
    let pool = boxes.filter(([, b]) => insideArea(b));
    if (!pool.length) pool = boxes;
    let best = null, bestArea = Infinity;
    for (const [s, b] of pool) {
      const ar = LB.boxes.concat(LB.blocked).reduce((t, p) => t + overlapArea(p, b), 0);
      if (ar < bestArea) { bestArea = ar; best = { L, s, b, leader: own && !nearestOwnRing(b, own) }; }
    }
    chosen = best;
  }
  if (!chosen) return false;
  const { L, s, b, leader } = chosen;
  if (leader) paintLeader(b, own, colour);
  const paint = typeof window !== 'undefined' && typeof window.__skyPaintTextLines === 'function'
    ? window.__skyPaintTextLines : paintTextLines;
  paint(lines, s[0], s[1], L.lh, L.size, L.fs, colour, id);
  b[4] = id;
  if (leader) b[5] = 'leader';
  LB.boxes.push(b);
  if (id) LB.ids.add(id);
  if (key) LB.keys.add(key);
  return true;
}

// A coordinate grid label: the first of its line's points (in order along the
// line) where its box is free. Placed before every other label, so the
// object labels keep off it. Returns the chosen [x, y] baseline start or null.
function placeGridLabel(text, points, f) {
  const fs = fontPx(12), lh = Math.round(1.22 * fs);
  const w = textWidth(f, text);
  for (const [x, y] of points) {
    const b = labelBox([x, y], [w], lh, fs);
    if (!boxFree(b)) continue;
    b[4] = 'grid|' + text;
    b[5] = 'grid';
    LB.boxes.push(b);
    return [x, y];
  }
  return null;
}

function hostValue(name, dflt) {
  return typeof window !== 'undefined' && window[name] !== undefined && window[name] !== null ? window[name] : dflt;
}

// The default paint hook: label lines with the current shadow style.
function paintTextLines(lines, x, y, lh, size, fs, colour, id) {
  const per = hostValue('__skyLabelStylePerId', null);
  const mine = per && id && per[id] ? per[id] : null;
  let style = mine && mine.shadow && mine.shadow !== 'global' ? mine.shadow : hostValue('__skyLabelShadow', 'drop');
  let strength = mine && typeof mine.alpha === 'number' ? mine.alpha : hostValue('__skyLabelShadowAlpha', 0.70);
  strength = Math.max(0, Math.min(1, isFinite(strength) ? strength : 0.70));
  const weight = hostValue('__skyFontWeight', 600);
  if (weight <= 300 && (style === 'outline' || style === 'crisp')) style = 'drop';
  ctx.save();
  ctx.font = weight + ' ' + fs + 'px ' + fontStack();
  ctx.fillStyle = colour;
  ctx.lineJoin = 'round';
  ctx.textBaseline = 'alphabetic';
  const each = f => lines.forEach((l, j) => f(l, x, y + j * lh));
  const shadow = (a, blur, ox, oy, white) => {
    ctx.shadowColor = white ? 'rgba(255,255,255,' + a + ')' : 'rgba(0,0,0,' + a + ')';
    ctx.shadowBlur = blur; ctx.shadowOffsetX = ox; ctx.shadowOffsetY = oy;
  };
  if (style === 'none' || strength <= 0.01) {
    each((l, a, b) => ctx.fillText(l, a, b));
  } else if (style === 'emboss') {
    shadow(Math.min(0.95, strength), Math.max(1.2, 0.14 * fs), 1.1, 1.3);
    each((l, a, b) => ctx.fillText(l, a, b));
    shadow(Math.min(0.45, 0.32 * strength), 0.6, -0.65, -0.65, true);
    each((l, a, b) => ctx.fillText(l, a, b));
  } else if (style === 'outline' || style === 'crisp') {
    ctx.strokeStyle = 'rgba(0,0,0,' + strength + ')';
    ctx.lineWidth = Math.max(1.6, 0.22 * fs);
    each((l, a, b) => { ctx.strokeText(l, a, b); ctx.fillText(l, a, b); });
  } else if (style === 'soft') {
    shadow(strength, Math.max(4, 0.44 * fs), 0, 1.0);
    each((l, a, b) => ctx.fillText(l, a, b));
  } else {
    shadow(strength, Math.max(2, 0.22 * fs), 0.8, 1.3);
    each((l, a, b) => ctx.fillText(l, a, b));
  }
  ctx.restore();
}
