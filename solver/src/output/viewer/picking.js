// ---- click picking, details panel, label editor, information panels ----

let SEL = null;                 // {o, kind}
const CUSTOM = new Map();       // identity -> {shown, text}
const CUSTOM_OBJ = new Map();   // identity -> {o, kind}
const PANEL_EDITED = { meta: false, census: false };

function $(id) { return document.getElementById(id); }
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function click(sx, sy, opts) {
  opts = opts || {};
  const [x, y] = toPicture(sx, sy);
  let win = null;
  if (opts.o) win = { o: opts.o, kind: opts.kind };
  if (!win) {
    for (let i = LB.boxes.length - 1; i >= 0; i--) {
      const b = LB.boxes[i];
      if (sx >= b[0] && sx <= b[0] + b[2] && sy >= b[1] && sy <= b[1] + b[3] && CLICKABLE.has(b[4])) {
        win = CLICKABLE.get(b[4]); break;
      }
    }
  }
  if (!win) {
    if (x < 0 || y < 0 || x > META.w || y > META.h) return;
    win = pickAt(sx, sy, x, y);
  }
  const typed = $('skyNewName') ? String($('skyNewName').value || '').trim() : '';
  if (!win) {
    if (typed || opts.add) {
      const [ra, de] = pixToSky(x, y);
      win = { o: { n: typed || 'Sky position', k: 'sky', t: 'Custom sky annotation', m: -1, r: 0, x, y, ra, de }, kind: 'sky' };
    } else {
      SEL = null;
      draw();
      return;
    }
  }
  if (opts.add || on('editLabels')) {
    if (typed || opts.add) {
      const id = objId(win.o, win.kind);
      CUSTOM.set(id, { shown: true, text: typed || preferredLabel(win.o, win.kind) });
      CUSTOM_OBJ.set(id, win);
    }
  }
  SEL = win;
  openDetails(win, !!opts.advanced);
  draw();
}

// The object nearest a click, by the rules of precedence.
function pickAt(sx, sy, x, y) {
  const z = view.zoom;
  const best = () => ({ s: Infinity, o: null, kind: null });
  const dStar = best(), lStar = best(), dMeas = best(), lMeas = best(), obj = best();
  const consider = (b, s, o, kind) => { if (s < b.s) { b.s = s; b.o = o; b.kind = kind; } };
  const lim = val('starMag');
  for (const s of Array.isArray(CATALOG) ? CATALOG : []) {
    const [X, Y] = toScreen(s.x, s.y), d = Math.hypot(X - sx, Y - sy);
    if (d >= 42 && d >= Math.max(24, markerRadius(s) + 14)) continue;
    const score = s.n ? d - 8 : d;
    const shown = on('lyCatalog') && s.v <= lim;
    if (shown && d < Math.max(24, markerRadius(s) + 14)) consider(dStar, score, s, 'catalog');
    if (d < 42) consider(lStar, score, s, 'catalog');
  }
  for (const o of LISTS.star) {
    if (!(o.m >= 0 && o.m <= 90)) continue;
    const [X, Y] = toScreen(o.x, o.y), d = Math.hypot(X - sx, Y - sy);
    const shown = on('lyCatalog') && o.m <= lim;
    if (shown && d < Math.max(24, 5 + 14)) consider(dStar, d - 8, o, 'dso');
    if (d < 42) consider(lStar, d - 8, o, 'dso');
  }
  const ap = photValid() ? num(PHOT.r, 0) : 0;
  if (on('lyPhot') && measValid()) {
    const direct = Math.max(22, Math.min(36, ap * z + 14));
    for (const m of MEAS) {
      const [X, Y] = toScreen(m.x, m.y), d = Math.hypot(X - sx, Y - sy);
      if (d < direct) consider(dMeas, d, m, 'phot');
      if (d < 42) consider(lMeas, d, m, 'phot');
    }
  }
  for (const k of ['M', 'NGC', 'IC']) for (const o of LISTS[k]) {
    if (!typeOn(o)) continue;
    const [X, Y] = toScreen(o.x, o.y), d = Math.hypot(X - sx, Y - sy);
    const R = Math.max(num(o.r, 0) * z, 7), e = Math.abs(d - R);
    if (e <= Math.max(8, Math.min(18, 0.015 * R)) || (R <= 28 && d <= R + 8)) consider(obj, e - 6, o, 'dso');
  }
  const gc = galacticCenterPixel();
  if (gc) {
    const [X, Y] = toScreen(gc[0], gc[1]), d = Math.hypot(X - sx, Y - sy);
    if (d < 67.2) consider(obj, d - 10, GALACTIC_CENTER, 'gc');
  }
  const pick = [dStar, dMeas, obj, lStar, lMeas].find(b => b.o);
  if (!pick) return null;
  if (pick.kind === 'phot') return measuredPick(pick.o);
  return { o: pick.o, kind: pick.kind };
}

// A measured source becomes its catalogue star when one lies close by.
function measuredPick(m) {
  const P = PHOT, tol = Math.max(18, 2 * num(P.r, 0), 0.35 * num(P.rout, 0));
  let best = null, bd = Infinity;
  for (const s of Array.isArray(CATALOG) ? CATALOG : []) {
    const dx = Math.abs(s.x - m.x), dy = Math.abs(s.y - m.y), d = Math.hypot(dx, dy);
    if (dx <= tol && dy <= tol && d <= tol && d < bd) { bd = d; best = s; }
  }
  const ph = { f: m.f, mi: m.mi, cv: m.cv, snr: m.snr, pk: m.pk, bg: m.bg, fw: m.fw, sat: m.sat };
  if (best) {
    ph.r = m.cv - best.v;
    ph.bl = ph.r < -2.0 ? 1 : 0;
    const star = Object.assign(Object.create(null), best);
    Object.defineProperty(star, '__id', { value: objId(best, 'catalog'), enumerable: false, writable: true });
    star.ph = ph;
    return { o: star, kind: 'catalog' };
  }
  const [ra, de] = pixToSky(m.x, m.y);
  return { o: { n: 'Measured source', k: 'phot', t: 'Photometry detection', x: m.x, y: m.y, ra, de, ph }, kind: 'phot' };
}

function labelStatus(o, kind) {
  const c = CUSTOM.get(objId(o, kind));
  if (c) return c.shown ? (c.text || preferredLabel(o, kind)) : 'hidden';
  return LB.ids.has(objId(o, kind)) ? preferredLabel(o, kind) : 'not added';
}

function calWarning() { return photValid() || (PHOT && typeof PHOT === 'object') ? String((PHOT && PHOT.warn) || '') : ''; }

function openDetails(sel, advanced) {
  const { o, kind } = sel;
  const panel = $('details');
  panel.hidden = false;
  panel.classList.remove('compact');
  const quick = on('lyPhot') && photValid() && !advanced && !on('photAdvanced');
  let name = '', type = '', rows = [], note = '', chart = false, dist = false;
  const radec = () => [['RA', fmtRA(o.ra)], ['Dec', fmtDec(o.de)]];
  if (kind === 'catalog') {
    name = catalogStarName(o);
    type = quick ? 'Photometry' : 'Star';
    if (quick) { rows = quickRows(o, kind); note = 'Enable Advanced details for the full photometry panel.'; }
    else {
      rows = radec().concat([['Label', labelStatus(o, kind)]], fullPhotRows(o, kind), [['Distance', null], ['Star ID', o.id]]);
      dist = true; chart = true;
      note = (o.ph && o.ph.sat ? 'This star is saturated / near sensor limit; Photometry V is shown as an unreliable clipped-flux estimate. ' : '') +
        calWarning() + ' Calibration is specific to this source image; display sliders do not change the measurement.';
    }
  } else if (kind === 'phot') {
    name = 'Measured source';
    type = quick ? 'Photometry' : 'Photometry detection';
    const mrows = [['Measured', measuredText(o.ph) || 'not measured']];
    if (quick) { rows = mrows; note = 'No catalog V value at this click. Enable Advanced details for the full panel.'; }
    else {
      const ph = o.ph || {}, P = PHOT || {};
      rows = radec().concat(mrows, [
        ['Aperture', q(P.r, 2) + ' px  annulus ' + q(P.rin, 1) + '-' + q(P.rout, 1) + ' px'],
        ['Flux', fmtFlux(ph.f)], ['Instrumental mag', isFinite(ph.mi) ? ph.mi.toFixed(4) : ''],
        ['SNR', isFinite(ph.snr) ? ph.snr.toFixed(1) : ''],
        ['Peak / BG', isFinite(ph.pk) && isFinite(ph.bg) ? ph.pk.toFixed(1) + ' / ' + ph.bg.toFixed(1) : ''],
        ['FWHM', isFinite(ph.fw) ? ph.fw.toFixed(2) + ' px' : '']], photStatusRows(ph));
      note = 'Measured source from the solve-time star detections; no catalog V value was attached.';
      chart = true;
    }
  } else if (kind === 'gc') {
    name = o.n; type = o.t;
    rows = radec().concat([['Label', labelStatus(o, kind)]]);
    note = 'Sgr A* / Galactic Center reference marker.';
  } else if (kind === 'sky') {
    name = 'Sky position'; type = 'custom annotation point';
    rows = radec().concat([['Pixel', o.x.toFixed(1) + ', ' + o.y.toFixed(1)], ['Label', labelStatus(o, kind)]]);
  } else {
    name = String(o.n);
    type = kindPrefix(o) + (o.t || '');
    rows = radec().concat([['Label', labelStatus(o, kind)], ['Aliases', aliasNames(o)],
      ['Magnitude', typeof o.m === 'number' && o.m >= 0 ? o.m.toFixed(1) : '']]);
    if (o.k === 'star') { rows.push(['Distance', null]); dist = true; }
    if (o.r > 0) rows.push(['Size', '≈ ' + (2 * o.r * objPixelScale() / 60).toFixed(1) + '′']);
    note = 'Position from the Sorvenna blind solution.';
  }
  $('detailsName').textContent = name;
  $('detailsType').textContent = type;
  const table = $('detailsRows');
  table.replaceChildren();
  for (const [k, v] of rows) {
    if (v === '' || v === undefined) continue;
    const tr = el('tr');
    tr.appendChild(el('th', '', k));
    const td = el('td');
    if (v === null) {
      const span = el('span', '', fmtDistLy(o) || '—');
      span.id = 'panelStarDist';
      td.appendChild(span);
    } else td.textContent = v;
    tr.appendChild(td);
    table.appendChild(tr);
  }
  $('detailsNote').textContent = note;
  const area = $('detailsChart');
  area.replaceChildren();
  if (chart) { const svg = calibrationChart(o); if (svg) area.appendChild(svg); }
  void dist;
  fillLabelEditor(sel);
}

function refreshDetails() {
  if (!SEL) { draw(); return; }
  let sx = canvas.width / 2, sy = canvas.height / 2;
  if (isFinite(SEL.o.x) && isFinite(SEL.o.y)) [sx, sy] = toScreen(SEL.o.x, SEL.o.y);
  click(sx, sy, { o: SEL.o, kind: SEL.kind });
}

// ---- label editor ----
function fillLabelEditor(sel) {
  $('labelMode').value = labelStyleValue();
  const box = $('labelFields');
  box.replaceChildren();
  for (const [k] of labelFields(sel.o, sel.kind)) {
    const lab = el('label', 'field');
    const cb = el('input');
    cb.type = 'checkbox'; cb.value = k; cb.addEventListener('change', rebuildLabelText);
    lab.appendChild(cb);
    lab.appendChild(document.createTextNode(' ' + (k === 'mag' ? (sel.kind === 'catalog' ? 'V mag' : 'Magnitude') : FIELD_CAPTIONS[k])));
    box.appendChild(lab);
  }
  const c = CUSTOM.get(objId(sel.o, sel.kind));
  $('labelText').value = c && c.text ? c.text : builtLabel(sel.o, sel.kind, $('labelMode').value, []);
}
function tickedFields() { return Array.from($('labelFields').querySelectorAll('input:checked')).map(i => i.value); }
function rebuildLabelText() {
  if (!SEL) return;
  $('labelText').value = builtLabel(SEL.o, SEL.kind, $('labelMode').value, tickedFields());
}
function updateLabelRow() {
  if (!SEL) return;
  for (const tr of $('detailsRows').children)
    if (tr.firstChild && tr.firstChild.textContent === 'Label') tr.lastChild.textContent = labelStatus(SEL.o, SEL.kind);
}
function addLabel() {
  if (!SEL) return;
  const id = objId(SEL.o, SEL.kind);
  const text = $('labelText').value.trim() || builtLabel(SEL.o, SEL.kind, $('labelMode').value, tickedFields()) || preferredLabel(SEL.o, SEL.kind);
  CUSTOM.set(id, { shown: true, text });
  CUSTOM_OBJ.set(id, SEL);
  draw(); updateLabelRow();
}
function hideLabel() {
  if (!SEL) return;
  const h = hook('__skyHideObject');
  if (h) { h(SEL.o, SEL.kind); draw(); updateLabelRow(); return; }
  const id = objId(SEL.o, SEL.kind);
  CUSTOM.set(id, { shown: false, text: $('labelText').value.trim() || preferredLabel(SEL.o, SEL.kind) });
  CUSTOM_OBJ.delete(id);
  draw(); updateLabelRow();
}
function resetLabel() {
  if (!SEL) return;
  const id = objId(SEL.o, SEL.kind);
  CUSTOM.delete(id); CUSTOM_OBJ.delete(id);
  fillLabelEditor(SEL);
  draw(); updateLabelRow();
}
function resetAllLabels() { CUSTOM.clear(); CUSTOM_OBJ.clear(); SEL = null; $('details').hidden = true; draw(); }

// ---- information panels ----
function metadataText() {
  const lines = (Array.isArray(INPUT_META) ? INPUT_META : []).map(e => String(e.k) + ': ' + String(e.v));
  lines.push('Solved RA: ' + fmtRA(META.ra), 'Solved Dec: ' + fmtDec(META.dec),
    'Scale: ' + num(META.scale, 0).toFixed(2) + ' arcsec/px', 'Projection: ' + String(META.proj || '').toUpperCase());
  return lines.join('\n');
}

// Galactic latitude in degrees of an equatorial position.
function galacticLatitude(ra, dec) {
  const p = vecOf(192.86, 27.13), v = vecOf(ra, dec);
  return Math.asin(Math.max(-1, Math.min(1, dot3(p, v)))) * R2D;
}

// The census's objects by class, each preferred label once; kept per label style.
const CENSUS_GROUPS = new Map();
function censusGroups(style) {
  if (CENSUS_GROUPS.has(style)) return CENSUS_GROUPS.get(style);
  const groups = { neb: [], gal: [], glob: [], open: [] };
  const seen = new Set();
  for (const k of ['M', 'NGC', 'IC']) for (const o of LISTS[k]) {
    const name = preferredLabel(o, 'dso', style);
    if (seen.has(name)) continue;
    seen.add(name);
    const c = objClass(o);
    if (['emission', 'reflection', 'planetary', 'snr', 'dark'].includes(c)) groups.neb.push(name);
    else if (c === 'galaxy') groups.gal.push(name);
    else if (c === 'globular') groups.glob.push(name);
    else if (c === 'open') groups.open.push(name);
  }
  CENSUS_GROUPS.set(style, groups);
  return groups;
}

function censusText(shownCatalog) {
  const cat = Array.isArray(CATALOG) ? CATALOG : [];
  const det = num(META.detected, 0), capN = num(META.detectCap, 0), sc = num(META.scale, 0);
  const lines = ['☆ STAR CENSUS'];
  if (det > 0) lines.push('Detected:   ' + fmtCount(det) + (capN > 0 && det >= capN ? '+' : ''));
  lines.push('Visible:    ' + fmtCount(shownCatalog) + ' Catalog markers');
  lines.push('Naked Eye:  ~' + fmtCount(cat.filter(s => s.v <= 6).length));
  if (cat.length) lines.push('Catalog stars: ' + fmtCount(cat.length) + ' in field');
  const wdeg = sc * META.w / 3600, hdeg = sc * META.h / 3600, area = wdeg * hdeg;
  const b = galacticLatitude(META.ra, META.dec), ab = Math.abs(b);
  const dens = ab < 10 ? 2 : ab < 20 ? 15 : ab < 30 ? 40 : ab < 45 ? 70 : ab < 60 ? 85 : 95;
  const gal = Math.round(area * dens);
  if (gal > 0) lines.push('Galaxies:   ~' + fmtCount(gal));
  const groups = censusGroups(labelStyleValue());
  const list = (cap, g) => {
    if (!g.length) return;
    lines.push(cap + g.length + ' (' + g.slice(0, 5).join(', ') + (g.length > 5 ? ' ...+' + (g.length - 5) + ' more' : '') + ')');
  };
  list('Nebulae:    ', groups.neb); list('Galaxies*:  ', groups.gal); list('Globulars:  ', groups.glob); list('Clusters:   ', groups.open);
  lines.push('Sky Area:   ' + area.toFixed(1) + ' sq°');
  lines.push('Gal. Lat:   ' + (b >= 0 ? '+' : '-') + Math.abs(Math.round(b)) + '°');
  lines.push('Scale:      ' + sc.toFixed(2) + '"/px');
  lines.push('FOV:        ' + wdeg.toFixed(1) + '° x ' + hdeg.toFixed(1) + '°');
  const total = det > 0 ? (cat.length ? Math.min(Math.round(2.5 * det), cat.length) : Math.round(2.5 * det)) : cat.length;
  if (total > 0) lines.push('Total (est): ~' + fmtCount(total));
  return lines.join('\n');
}

function photSummaryText() {
  if (!photValid()) return 'Calibration unavailable\n' + ((PHOT && PHOT.warn) || 'No Catalog photometry fit');
  const P = PHOT, spline = P.model === 'spline';
  const lines = ['Per-image calibration', 'Source: current image pixels', 'Aperture r: ' + q(P.r, 2) + ' px',
    'Sky annulus: ' + q(P.rin, 1) + '-' + q(P.rout, 1) + ' px', 'FWHM: ' + q(P.fwhm, 2) + ' px',
    'Catalog comps: ' + num(P.cal, 0) + ' / ' + num(P.n, 0), 'Saturated flagged: ' + num(P.sat, 0),
    'Model: ' + (spline ? 'monotone spline' : 'linear')];
  if (spline) lines.push('Linear RMS: ' + q(P.linear_rms, 3) + ' mag');
  else lines.push('Fit: V = ' + q(P.zp, 3) + ' + ' + q(P.slope, 3) + ' m_inst');
  lines.push('RMS: ' + q(P.rms, 3) + ' mag');
  if (spline) lines.push('Linear slope: ' + q(P.linear_slope, 3));
  return lines.join('\n');
}

function refreshPanels(shownCatalog) {
  const meta = $('metaText'), census = $('censusText');
  if (!PANEL_EDITED.meta && !meta.value) meta.value = metadataText();
  if (!PANEL_EDITED.census) { const t = censusText(shownCatalog); if (census.value !== t) census.value = t; }
}

// Word-wrapped rows of a panel text for the export.
function wrapRows(text, width, measure) {
  const rows = [];
  for (const raw of String(text).split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    let cur = '';
    for (const word of line.split(/\s+/)) {
      const tryLine = cur ? cur + ' ' + word : word;
      if (measure(tryLine) <= width) { cur = tryLine; continue; }
      if (cur) rows.push(cur);
      cur = '';
      let w = word;
      while (measure(w) > width && w.length > 1) {
        let k = w.length - 1;
        while (k > 1 && measure(w.slice(0, k)) > width) k--;
        rows.push(w.slice(0, k)); w = w.slice(k);
      }
      cur = w;
    }
    if (cur) rows.push(cur);
  }
  return rows;
}

// What a bake's information panels must not cover: the label boxes and the
// marked objects of this drawing, as boxes in view pixels with a weight (a
// wide object's whole disk counts too, less than its centre).
function bakeObstacles() {
  const out = LB.boxes.map(b => [b[0], b[1], b[2], b[3], 100]);
  const add = (X, Y, r, weight) => out.push([X - r, Y - r, 2 * r, 2 * r, weight]);
  for (const { o, kind } of CLICKABLE.values()) {
    if (typeof o.x !== 'number' || typeof o.y !== 'number') continue;
    const [X, Y] = toScreen(o.x, o.y);
    if (kind !== 'dso' || o.k === 'star') { add(X, Y, 6, 50); continue; }
    const g = objectRing(o);
    if (g.wide) { add(X, Y, 14, 50); add(X, Y, g.R, 1); }
    else add(X, Y, g.R + 2, 50);
  }
  return out;
}

// The picture's own light above its sky, on a coarse grid over the view,
// summed (cell i, j holds the sum of the cells above and left of it): a
// panel had better lie on dark sky than on a galaxy's or a nebula's light.
// Null when the picture cannot be read back.
function skyLight() {
  if (!bgImage || typeof document === 'undefined') return null;
  try {
    const n = 96, W = viewWidth(), H = viewHeight();
    const gw = W >= H ? n : Math.max(8, Math.round(n * W / H)), gh = W >= H ? Math.max(8, Math.round(n * H / W)) : n;
    const c = document.createElement('canvas');
    c.width = gw; c.height = gh;
    const g = c.getContext('2d');
    const [x, y, w, h] = pictureRect();
    g.drawImage(bgImage, x * gw / W, y * gh / H, w * gw / W, h * gh / H);
    const px = g.getImageData(0, 0, gw, gh).data;
    const lum = new Float32Array(gw * gh);
    for (let i = 0; i < lum.length; i++) lum[i] = (px[4 * i] + px[4 * i + 1] + px[4 * i + 2]) / 765;
    const sky = Array.from(lum).sort((a, b) => a - b)[Math.floor(lum.length / 2)];
    const sum = new Float64Array((gw + 1) * (gh + 1));
    for (let j = 0; j < gh; j++) for (let i = 0; i < gw; i++) {
      const v = Math.max(0, lum[j * gw + i] - sky - 0.03);
      sum[(j + 1) * (gw + 1) + i + 1] = v + sum[j * (gw + 1) + i + 1] + sum[(j + 1) * (gw + 1) + i] - sum[j * (gw + 1) + i];
    }
    // The light in a box of view pixels, in light x view pixels squared.
    return (bx, by, bw, bh) => {
      const i0 = Math.max(0, Math.min(gw, Math.round(bx * gw / W))), i1 = Math.max(0, Math.min(gw, Math.round((bx + bw) * gw / W)));
      const j0 = Math.max(0, Math.min(gh, Math.round(by * gh / H))), j1 = Math.max(0, Math.min(gh, Math.round((by + bh) * gh / H)));
      const at = (i, j) => sum[j * (gw + 1) + i];
      return (at(i1, j1) - at(i0, j1) - at(i1, j0) + at(i0, j0)) * (W / gw) * (H / gh);
    };
  } catch (e) {
    return null;
  }
}

// Where a bake puts a panel box of bw x bh: the free spot that covers the
// least of the obstacles (weighted) and of the picture's light, nearest the
// given corner among equals, 14 px inside the left, top and right edges and
// 34 px above the bottom.
function bakePanelSpot(bw, bh, obstacles, corner, light) {
  const W = viewWidth(), H = viewHeight();
  const xMax = Math.max(14, W - 14 - bw), yMax = Math.max(14, H - 34 - bh);
  const step = Math.max(4, Math.round(Math.min(W, H) / 160));
  const cx = corner[0] ? xMax : 14, cy = corner[1] ? yMax : 14;
  let best = null;
  const at = (x, y) => {
    const b = [x, y, bw, bh];
    let cost = light ? 20 * light(x, y, bw, bh) : 0;
    for (const o of obstacles) { const a = overlapArea(o, b); if (a > 0) cost += a * o[4]; }
    const far = Math.hypot(x - cx, y - cy);
    if (!best || cost < best.cost || (cost === best.cost && far < best.far)) best = { x, y, cost, far };
  };
  for (let y = 14; y < yMax; y += step) for (let x = 14; x < xMax; x += step) at(x, y);
  for (let y = 14; y < yMax; y += step) at(xMax, y);
  for (let x = 14; x < xMax; x += step) at(x, yMax);
  at(xMax, yMax);
  return best;
}

function drawExportPanels() {
  const W = viewWidth(), H = viewHeight();
  const fs = Math.max(10, Math.min(20, Math.round(Math.min(W, H) / 70 * labelFactor())));
  const lh = Math.round(1.55 * fs), m = Math.round(0.95 * fs);
  const pw = Math.max(180, Math.min(0.48 * W, 470));
  const maxRows = Math.max(3, Math.floor((Math.max(110, 0.43 * H) - 2 * m) / lh));
  // A bake is the picture alone, without the window's margins: its panels go
  // where they cover no label, no marked object and no other panel.
  const baking = !!bakeState();
  const obstacles = baking ? bakeObstacles() : null, light = baking ? skyLight() : null;
  const corners = { metaPanel: [1, 0], censusPanel: [0, 1] };
  for (const [panelId, textId, colourId, layer] of [['metaPanel', 'metaText', 'colMeta', 'lyMeta'], ['censusPanel', 'censusText', 'colSensors', 'lySensors']]) {
    if (!on(layer)) continue;
    const panel = $(panelId), text = $(textId).value;
    ctx.save();
    ctx.font = '500 ' + fs + 'px ' + fontStack();
    let rows = wrapRows(text, Math.max(120, pw - 2 * m), s => ctx.measureText(s).width);
    if (!rows.length) { ctx.restore(); continue; }
    if (rows.length > maxRows) { rows = rows.slice(0, maxRows); rows[maxRows - 1] = '...'; }
    const bw = Math.min(pw, Math.max(...rows.map(r => ctx.measureText(r).width)) + 2 * m);
    const bh = rows.length * lh + 2 * m - (lh - fs);
    let x, y;
    const kept = baking && bakeState().panels ? bakeState().panels.find(p => p[4] === panelId) : null;
    if (kept) {
      [x, y] = kept;
    } else if (baking) {
      ({ x, y } = bakePanelSpot(bw, bh, obstacles, corners[panelId], light));
      obstacles.push([x - 6, y - 6, bw + 12, bh + 12, 1e6]);
      LB.panels = (LB.panels || []).concat([[x, y, bw, bh, panelId]]);
    } else {
      const r = panel.getBoundingClientRect();
      x = Math.max(14, Math.min(W - 14 - bw, r.left)); y = Math.max(14, Math.min(H - 34 - bh, r.top));
    }
    ctx.fillStyle = alpha(col('colPanel'), 0.62);
    ctx.fillRect(x, y, bw, bh);
    ctx.strokeStyle = alpha(col(colourId), 0.35);
    ctx.strokeRect(x + 0.5, y + 0.5, bw - 1, bh - 1);
    ctx.textBaseline = 'top';
    rows.forEach((row, i) => {
      const ty = y + m + i * lh;
      ctx.fillStyle = 'rgba(0,0,0,0.82)'; ctx.fillText(row, x + m + 1, ty + 1);
      ctx.fillStyle = col(colourId); ctx.fillText(row, x + m, ty);
    });
    ctx.restore();
  }
}
