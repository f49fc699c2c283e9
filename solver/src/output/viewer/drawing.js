// ---- sky drawing: grid, asterisms, markers, labels, rings, selection ----

const GALACTIC_CENTER = { n: 'Galactic Center', k: 'gc', t: 'Milky Way core', ra: 266.41683, de: -29.00781 };

const ASTERISMS = [
  ['Sagittarius Teapot', ['Kaus Borealis', 'Nunki', 'Ascella', 'Kaus Australis', 'Kaus Media', 'Alnasl'], [[1, 2], [2, 3], [3, 4], [4, 5], [5, 1], [1, 6], [6, 5]]],
  ['Scorpius', ['Dschubba', 'Acrab', 'Antares', 'Shaula', 'Lesath'], [[1, 2], [2, 3], [3, 4], [4, 5]]],
  ['Orion', ['Betelgeuse', 'Bellatrix', 'Mintaka', 'Alnilam', 'Alnitak', 'Rigel', 'Saiph', 'Meissa'], [[1, 2], [2, 3], [3, 4], [4, 5], [5, 6], [6, 7], [7, 1], [2, 8], [8, 1], [3, 6], [5, 7]]],
  ['Southern Cross', ['Gacrux', 'Acrux', 'Mimosa', 'Imai', 'Ginan'], [[1, 2], [3, 4], [1, 3], [2, 4], [4, 5]]],
  ['Big Dipper', ['Dubhe', 'Merak', 'Phecda', 'Megrez', 'Alioth', 'Mizar', 'Alkaid'], [[1, 2], [2, 3], [3, 4], [4, 1], [4, 5], [5, 6], [6, 7]]],
  ['Cassiopeia', ['Caph', 'Schedar', 'Cih', 'Ruchbah', 'Segin'], [[1, 2], [2, 3], [3, 4], [4, 5]]],
  ['Summer Triangle', ['Vega', 'Deneb', 'Altair'], [[1, 2], [2, 3], [3, 1]]],
  ['Northern Pole', ['Polaris', 'Kochab', 'Pherkad'], [[1, 2], [1, 3], [2, 3]]],
  ['Spring Triangle', ['Arcturus', 'Spica', 'Regulus'], [[1, 2], [2, 3], [3, 1]]],
];

const CLASS_OF = {
  G: 'galaxy', GPair: 'galaxy', GTrpl: 'galaxy', GGroup: 'galaxy', Sp: 'galaxy', OCl: 'open', GCl: 'globular',
  EmN: 'emission', HII: 'emission', Neb: 'emission', 'Cl+N': 'emission', RfN: 'reflection', PN: 'planetary',
  SNR: 'snr', Nova: 'snr', DrkN: 'dark',
};
const CLASS_CONTROLS = {
  galaxy: ['tyGalaxy', 'colGalaxy'], open: ['tyOpen', 'colOpen'], globular: ['tyGlobular', 'colGlobular'],
  emission: ['tyEmission', 'colEmission'], reflection: ['tyReflection', 'colReflection'],
  planetary: ['tyPlanetary', 'colPlanetary'], snr: ['tySnr', 'colSnr'], dark: ['tyDark', 'colDark'], other: ['tyOther', 'colOther'],
};
function objClass(o) { return CLASS_OF[o.tc] || 'other'; }
function typeOn(o) { return on(CLASS_CONTROLS[objClass(o)][0]); }

const LABEL_BUDGETS = {
  M: 60, NGC: 120, IC: 120, NAME: 60, SH2: 40, VdB: 24, Barnard: 24, ARP: 40, LBN: 24, LDN: 16, OCL: 30, Ced: 24,
  M31GC: 24, AbellPN: 30, AbellGC: 40, HCG: 30, PK: 40, RCW: 30, MWGC: 30, HH: 40, WDS: 40, QSO: 40, HECATE: 120,
  'GLADE+': 120, NED: 200, LEDA: 120, SIMBAD: 60,
};
function labelBudget(kind) { return Object.prototype.hasOwnProperty.call(LABEL_BUDGETS, kind) ? LABEL_BUDGETS[kind] : 12; }

function hook(name) { return typeof window !== 'undefined' && typeof window[name] === 'function' ? window[name] : null; }
function alpha(colour, a) {
  const m = /^#([0-9a-f]{6})$/i.exec(colour || '');
  if (!m) return colour;
  const v = parseInt(m[1], 16);
  return 'rgba(' + (v >> 16) + ',' + ((v >> 8) & 255) + ',' + (v & 255) + ',' + a + ')';
}
function toScreen(x, y) { return [x * view.zoom + view.ox, y * view.zoom + view.oy]; }
function toPicture(sx, sy) { return [(sx - view.ox) / view.zoom, (sy - view.oy) / view.zoom]; }
function offScreen(X, Y, m) { return X < -m || Y < -m || X > viewWidth() + m || Y > viewHeight() + m; }
function pictureRect() {
  // Pixel centres sit at integer picture coordinates: the picture spans -0.5 .. w - 0.5.
  const [x, y] = toScreen(-0.5, -0.5);
  return [x, y, META.w * view.zoom, META.h * view.zoom];
}

function markerRadius(o) { return Math.max(1.8, 4.2 - 0.18 * Math.min(o.v, 12)); }

// The label a layer shows for an object, or '' (custom labels first).
function visibleLabel(o, kind, dflt) {
  const c = CUSTOM.get(objId(o, kind));
  if (c) return c.shown ? (c.text || preferredLabel(o, kind)) : '';
  if (kind === 'catalog' || (kind === 'dso' && o.k === 'star')) return dflt;
  return on('lyLab') ? dflt : '';
}
function customShown(o, kind) { const c = CUSTOM.get(objId(o, kind)); return !!(c && c.shown); }
function clickable(o, kind) { CLICKABLE.set(objId(o, kind), { o, kind }); }

// Objects the density sliders and type switches show now, by kind.
function shownObjects() {
  const out = [];
  const take = (list, n) => { let k = 0; for (const o of list) { if (k >= n) break; if (typeOn(o)) { out.push(o); k++; } } };
  take(LISTS.M, Math.round(val('mCount')));
  take(LISTS.NGC, Math.round(val('ngcCount')));
  take(LISTS.IC, Math.round(val('icCount')));
  // Lists a host joined under catalogue keys of their own are shown whole.
  for (const k in LISTS) if (k !== 'M' && k !== 'NGC' && k !== 'IC' && k !== 'star') take(LISTS[k], LISTS[k].length);
  return out;
}

// A host that bakes the annotation sets window.__skyBake = {layer}: the canvas
// is cleared instead of painted, with no picture, no selection and no mask
// shading; with a layer key ('grid', 'constellations', 'objects', 'stars' or
// 'furniture') only that group is drawn.
function bakeState() {
  const b = typeof window !== 'undefined' ? window.__skyBake : null;
  return b && typeof b === 'object' ? b : null;
}
function groupOn(bake, group) { return !bake || !bake.layer || bake.layer === group; }
// A bake may draw the view at a larger size ({scale}): the drawing is laid
// out in view pixels and every length grows by the scale on the canvas.
function drawScale() {
  const b = bakeState();
  return b && typeof b.scale === 'number' && isFinite(b.scale) && b.scale > 0 ? b.scale : 1;
}
function viewWidth() { return canvas.width / drawScale(); }
function viewHeight() { return canvas.height / drawScale(); }

// The deep-sky object's marker on screen: centre, radius and whether it is a
// wide (dashed) one.
function objectRing(o) {
  const w = META.w, h = META.h, z = view.zoom;
  const cap = Math.max(12, Math.min(28, 0.012 * Math.min(w, h))) * z;
  const [X, Y] = toScreen(o.x, o.y);
  const r = typeof o.r === 'number' ? o.r : 0;
  const R0 = Math.max(r * z, 7);
  const wide = r > 48 || (typeof o.size_arcmin === 'number' && o.size_arcmin > 15);
  const R = wide ? Math.min(R0, 0.52 * Math.min(w, h) * z) : Math.min(R0, cap);
  return { X, Y, R, wide };
}

// The rings this drawing marks, so that a label can be kept nearer its own
// object than any other: the deep-sky markers (a wide one by its centre) and
// the named stars.
function markedRings() {
  const rings = [];
  if (on('lyDso')) for (const o of shownObjects()) {
    if (customShown(o, 'dso')) continue;
    const g = objectRing(o);
    if (offScreen(g.X, g.Y, g.R)) continue;
    rings.push({ id: objId(o, 'dso'), x: g.X, y: g.Y, r: g.wide ? 0 : g.R });
  }
  if (on('lyCatalog')) {
    const lim = val('starMag');
    for (const o of LISTS.star) {
      if (!(o.m >= 0 && o.m <= lim)) continue;
      const [X, Y] = toScreen(o.x, o.y);
      if (offScreen(X, Y, 20) || customShown(o, 'dso')) continue;
      rings.push({ id: objId(o, 'dso'), x: X, y: Y, r: 5 });
    }
  }
  return rings;
}

// Runs a part of the drawing that lays out its labels but leaves no mark.
function muted(quiet, f) {
  if (!quiet) return f();
  ctx.save();
  ctx.globalAlpha = 0;
  try { return f(); } finally { ctx.restore(); }
}

function draw() {
  if (!view.ready) return;
  const bake = bakeState();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (bake) {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
  } else {
    ctx.fillStyle = '#06080d';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
  }
  const S = drawScale();
  if (S !== 1) ctx.setTransform(S, 0, 0, S, 0, 0);
  resetLabels();
  LB.rings = markedRings();
  LB.blocked = windowBlocked();
  const begin = hook('__skyBeginLabels');
  if (begin) begin();
  if (!bake) paintBackground();
  updateControlTexts();
  beginSkyClip();
  // A bake of one layer lays every label out as the whole drawing does and
  // paints only its own group, so that the layers laid over each other show
  // the whole drawing, with no label of one layer on a label of another.
  const part = (group, f) => muted(!groupOn(bake, group), f);
  if (on('lyGrid')) part('grid', drawGrid);
  if (on('lyAst')) part('constellations', drawAsterisms);
  if (on('lyGC')) part('objects', drawGalacticCenter);
  const drawnStars = new Set();
  if (on('lyDso')) part('objects', drawObjects);
  if (on('lyCatalog')) part('stars', () => { drawCatalog(drawnStars); drawNamedStars(drawnStars); });
  drawAnnotations(bake && bake.layer ? bake.layer : null);
  const flush = hook('__skyFlushLabels');
  if (flush) flush();
  const annoOnly = typeof window !== 'undefined' && !!window.__skyAnnoOnly;
  if (!annoOnly && !bake) { drawPhotRings(); drawSelection(); }
  endSkyClip();
  if (!bake) drawMaskOverlay();
  if (exporting || (bake && groupOn(bake, 'furniture'))) drawExportPanels();
  writeZoomText();
}

// The grid's lines as picture-coordinate samples (null where a sample does not
// project or leaves the picture) with their label texts; they depend on the
// model alone, so they are made once.
let GRID_LINES = null;
function gridLines() {
  if (GRID_LINES) return GRID_LINES;
  const w = META.w, h = META.h;
  const centre = pixToSky(w / 2, h / 2);
  let radius = 0;
  for (let i = 0; i < 48; i++) {
    const t = i / 48, side = i % 4;
    const p = side === 0 ? [t * w, 0] : side === 1 ? [t * w, h - 1] : side === 2 ? [0, t * h] : [w - 1, t * h];
    const s = pixToSky(p[0], p[1]);
    radius = Math.max(radius, sepDeg(centre[0], centre[1], s[0], s[1]));
  }
  const g = gridSteps(centre, radius);
  const sample = f => {
    const pts = [];
    for (let i = 0; i <= 360; i++) {
      const sky = f(i / 360);
      const p = skyToPixWarped(sky[0], sky[1]);
      pts.push(!p || p[0] < -1 || p[1] < -1 || p[0] > w + 1 || p[1] > h + 1 ? null : p);
    }
    return pts;
  };
  GRID_LINES = [];
  for (const d of g.decs) GRID_LINES.push([sample(t => [g.ra0 + (g.ra1 - g.ra0) * t, d]), gridDecLabel(d)]);
  for (const a of g.ras) {
    const ra = ((a % 360) + 360) % 360;
    GRID_LINES.push([sample(t => [ra, g.dec0 + (g.dec1 - g.dec0) * t]), gridRaLabel(ra)]);
  }
  return GRID_LINES;
}

function drawGrid() {
  const [rx, ry, rw, rh] = pictureRect();
  const colour = col('colGrid');
  ctx.save();
  ctx.beginPath(); ctx.rect(rx, ry, rw, rh); ctx.clip();
  ctx.lineWidth = 1;
  ctx.strokeStyle = alpha(colour, 0.6);
  // Per line, the points its label may start at (4 px right of and 4 px
  // above a drawn point clear of the picture's edges), in order along it.
  const labels = [];
  const jump = (viewWidth() + viewHeight()) / 3;
  ctx.beginPath();
  for (const [pts, text] of gridLines()) {
    let prev = null;
    const spots = [];
    for (const p of pts) {
      if (!p) { prev = null; continue; }
      const S = toScreen(p[0], p[1]);
      if (prev && Math.hypot(S[0] - prev[0], S[1] - prev[1]) <= jump) {
        ctx.lineTo(S[0], S[1]);
        if (S[0] > rx + 14 && S[1] > ry + 16 && S[0] < rx + rw - 72 && S[1] < ry + rh - 14) spots.push([S[0] + 4, S[1] - 4]);
      } else {
        ctx.moveTo(S[0], S[1]);
      }
      prev = S;
    }
    if (spots.length) labels.push([text, spots]);
  }
  ctx.stroke();
  ctx.font = font(500, 12);
  ctx.fillStyle = alpha(colour, 0.9);
  // A label that finds no free spot on its line is left out rather than
  // drawn over another.
  for (const [t, spots] of labels) {
    const at = placeGridLabel(t, spots, ctx.font);
    if (at) ctx.fillText(t, at[0], at[1]);
  }
  ctx.restore();
}

// Steps and ranges of the grid around a centre [RA, Dec] of a given radius.
function gridSteps(centre, radius) {
  const span = Math.min(2 * radius, 180);
  const DEC_STEPS = [45, 30, 15, 10, 5, 2, 1, 0.5, 0.25, 1 / 6, 1 / 12, 1 / 30];
  const RA_STEPS = [90, 45, 30, 15, 7.5, 5, 2.5, 1.25, 0.5, 0.25, 0.125, 1 / 24, 1 / 60];
  const dstep = DEC_STEPS.find(s => span / s >= 3) || DEC_STEPS[DEC_STEPS.length - 1];
  const cosd = Math.max(0.05, Math.cos(centre[1] * D2R));
  const rstep = RA_STEPS.find(s => (span / cosd) / s >= 3) || RA_STEPS[RA_STEPS.length - 1];
  const dec0 = Math.max(-89.9, Math.floor((centre[1] - span / 2 - dstep) / dstep) * dstep);
  const dec1 = Math.min(89.9, Math.ceil((centre[1] + span / 2 + dstep) / dstep) * dstep);
  let ra0, ra1;
  if (span / cosd >= 300 || dec0 <= -89 || dec1 >= 89) { ra0 = 0; ra1 = 360; }
  else { const half = Math.min(180, span / 2 / cosd + rstep); ra0 = centre[0] - half; ra1 = centre[0] + half; }
  const decs = [], ras = [];
  for (let k = Math.ceil(dec0 / dstep - 1e-9); k * dstep <= dec1 + 1e-9; k++) decs.push(k * dstep);
  const full = ra1 - ra0 >= 360;
  for (let k = Math.ceil(ra0 / rstep - 1e-9); k * rstep <= ra1 + 1e-9; k++) {
    if (full && k * rstep >= 360 - 1e-9) break;
    ras.push(k * rstep);
  }
  return { span, dstep, rstep, dec0, dec1, ra0, ra1, decs, ras };
}
function gridDecLabel(d) { const s = fmtDec(d); return s.endsWith(' 00′ 0.0″') ? s.slice(0, -' 00′ 0.0″'.length) : s; }
function gridRaLabel(a) { const s = fmtRA(a); return /m00\.0s$/.test(s) ? s.slice(0, -5) : s; }

function drawAsterisms() {
  const colour = col('colAsterism');
  ctx.save();
  ctx.strokeStyle = alpha(colour, 0.7); ctx.lineWidth = 1.4; ctx.setLineDash([8, 5]);
  for (const [name, stars, lines] of ASTERISMS) {
    const pts = stars.map(s => {
      const o = NAMED.get(s.toLowerCase());
      if (!o) return null;
      return toScreen(o.x, o.y);
    });
    let sx = 0, sy = 0, n = 0;
    ctx.beginPath();
    for (const [a, b] of lines) {
      const p = pts[a - 1], q = pts[b - 1];
      if (!p || !q || (offScreen(p[0], p[1], 60) && offScreen(q[0], q[1], 60))) continue;
      ctx.moveTo(p[0], p[1]); ctx.lineTo(q[0], q[1]);
      sx += p[0] + q[0]; sy += p[1] + q[1]; n += 2;
    }
    ctx.stroke();
    if (n && on('lyLab')) placeLabel(name, sx / n, sy / n, colour, 'ast|' + name, false);
  }
  ctx.restore();
}

function galacticCenterPixel() {
  const p = skyToPixWarped(GALACTIC_CENTER.ra, GALACTIC_CENTER.de);
  if (!p || p[0] < 0 || p[1] < 0 || p[0] > META.w || p[1] > META.h) return null;
  GALACTIC_CENTER.x = p[0]; GALACTIC_CENTER.y = p[1];
  return p;
}

function drawGalacticCenter() {
  const p = galacticCenterPixel();
  if (!p) return;
  const [X, Y] = toScreen(p[0], p[1]);
  if (offScreen(X, Y, 80)) return;
  const colour = col('colGC');
  ctx.save();
  ctx.strokeStyle = alpha(colour, 0.85); ctx.lineWidth = 1.8;
  ctx.beginPath(); ctx.arc(X, Y, 11, 0, 2 * Math.PI);
  ctx.moveTo(X - 17, Y); ctx.lineTo(X + 17, Y); ctx.moveTo(X, Y - 17); ctx.lineTo(X, Y + 17);
  ctx.stroke();
  ctx.restore();
  clickable(GALACTIC_CENTER, 'gc');
  const text = visibleLabel(GALACTIC_CENTER, 'gc', 'Galactic Center');
  placeLabel(text, X + 14, Y - 12, colour, objId(GALACTIC_CENTER, 'gc'), CUSTOM.has(objId(GALACTIC_CENTER, 'gc')));
}

function objColour(o) {
  if (val('colorMode', 'type') === 'catalog')
    return col(o.k === 'M' ? 'colMessier' : o.k === 'NGC' ? 'colNgc' : o.k === 'IC' ? 'colIc' : 'colOther');
  return col(CLASS_CONTROLS[objClass(o)][1]);
}

function drawObjects() {
  const used = {}, wides = [];
  const marker = hook('__skyMarker');
  ctx.save();
  for (const o of shownObjects()) {
    const { X, Y, R, wide } = objectRing(o);
    if (offScreen(X, Y, R)) continue;
    if (customShown(o, 'dso')) continue;
    clickable(o, 'dso');
    const colour = objColour(o);
    const drawn = marker && marker(o, X, Y, R, colour, wide) === true;
    if (!drawn && wide) wides.push([X, Y, R, colour]);
    else if (!drawn) {
      ctx.strokeStyle = alpha(colour, 0.85);
      ctx.lineWidth = 1.5;
      ctx.beginPath(); ctx.arc(X, Y, R, 0, 2 * Math.PI); ctx.stroke();
    }
    let text = '';
    if (aliasOwner(o) === o) {
      used[o.k] = (used[o.k] || 0) + 1;
      if (used[o.k] <= labelBudget(o.k)) text = preferredLabel(o, 'dso');
    }
    text = visibleLabel(o, 'dso', text);
    if (text) {
      const off = Math.min(0.72 * R, 12);
      placeLabel(text.slice(0, 54), X + off, Y - off, colour, objId(o, 'dso'), false, [X, Y]);
    }
  }
  // Wide objects: dashed, clipped to the picture, under one clip.
  if (wides.length) {
    const [rx, ry, rw, rh] = pictureRect();
    ctx.beginPath(); ctx.rect(rx, ry, rw, rh); ctx.clip();
    ctx.setLineDash([8, 5]);
    ctx.lineWidth = 1.5;
    for (const [X, Y, R, colour] of wides) {
      ctx.strokeStyle = alpha(colour, 0.75);
      ctx.beginPath(); ctx.arc(X, Y, R, 0, 2 * Math.PI); ctx.stroke();
    }
  }
  ctx.restore();
}

function drawCatalog(drawnStars) {
  const lim = val('starMag'), colour = col('colCatalog'), ids = on('lyCatalogIds');
  // Labels are placed after all circles. One stroke per circle: a single path
  // of thousands of translucent circles rasterises more slowly.
  const labels = [];
  ctx.save();
  ctx.strokeStyle = alpha(colour, 0.65); ctx.lineWidth = 1.2;
  const list = Array.isArray(CATALOG) ? CATALOG : [];
  for (const s of list) {
    if (!(s.v <= lim)) continue;
    const [X, Y] = toScreen(s.x, s.y);
    if (offScreen(X, Y, 20)) continue;
    drawnStars.add(objId(s, 'catalog'));
    if (customShown(s, 'catalog')) continue;
    clickable(s, 'catalog');
    ctx.beginPath(); ctx.arc(X, Y, markerRadius(s), 0, 2 * Math.PI); ctx.stroke();
    const text = visibleLabel(s, 'catalog', ids && starIdentity(s) ? 'Star ' + starIdentity(s) : '');
    if (text) labels.push([text, X, Y, objId(s, 'catalog')]);
  }
  ctx.restore();
  for (const [text, X, Y, id] of labels) placeLabel(text, X, Y, colour, id, false);
}

function drawNamedStars(drawnStars) {
  const lim = val('starMag'), colour = col('colNamed'), names = on('lyNamedStars');
  const star = hook('__skyStarMarker');
  const labels = [], circles = [];
  for (const o of LISTS.star) {
    if (!(o.m >= 0 && o.m <= lim)) continue;
    const [X, Y] = toScreen(o.x, o.y);
    if (offScreen(X, Y, 20) || customShown(o, 'dso')) continue;
    clickable(o, 'dso');
    // The host's marker hook draws on its own; the page's circles come after.
    if (!drawnStars.has(objId(o, 'dso')) && !(star && star(o, X, Y) === true)) circles.push([X, Y]);
    const text = visibleLabel(o, 'dso', names ? String(o.n) : '');
    if (text) labels.push([text, X, Y, objId(o, 'dso')]);
  }
  ctx.save();
  ctx.strokeStyle = alpha(colour, 0.75); ctx.lineWidth = 1.2;
  for (const [X, Y] of circles) { ctx.beginPath(); ctx.arc(X, Y, 5, 0, 2 * Math.PI); ctx.stroke(); }
  ctx.restore();
  for (const [text, X, Y, id] of labels) placeLabel(text, X, Y, colour, id, false, [X, Y]);
}

function selectionColour(kind, o) {
  if (kind === 'catalog' || kind === 'phot') return col('colCatalog');
  if (kind === 'gc') return col('colGC');
  if (kind === 'sky') return '#79f2c9';
  return o.k === 'star' ? col('colNamed') : objColour(o);
}

// Marker of a hand-made annotation or of the selection.
function drawPickMarker(o, kind, selected) {
  const [X, Y] = toScreen(o.x, o.y);
  if (offScreen(X, Y, 120)) return;
  ctx.save();
  ctx.strokeStyle = selectionColour(kind, o);
  ctx.lineWidth = selected ? 2.4 : 1.5;
  if (selected) ctx.setLineDash([7, 4]);
  ctx.beginPath();
  if (kind === 'sky') {
    ctx.moveTo(X - 9, Y); ctx.lineTo(X + 9, Y); ctx.moveTo(X, Y - 9); ctx.lineTo(X, Y + 9);
  } else if (kind === 'gc') {
    ctx.arc(X, Y, selected ? 15 : 11, 0, 2 * Math.PI);
    ctx.moveTo(X - 18, Y); ctx.lineTo(X + 18, Y); ctx.moveTo(X, Y - 18); ctx.lineTo(X, Y + 18);
  } else if (kind === 'catalog' || kind === 'phot' || o.k === 'star') {
    ctx.arc(X, Y, selected ? 7 : 4, 0, 2 * Math.PI);
  } else {
    ctx.arc(X, Y, selected ? Math.max(num(o.r, 0) * view.zoom, 9) : Math.max(num(o.r, 0) * view.zoom, 7), 0, 2 * Math.PI);
  }
  ctx.stroke();
  ctx.restore();
}

// The hand-made labels; with a group ('stars' or 'objects') only its own
// are painted (the others are laid out all the same).
function drawAnnotations(group) {
  for (const [id, c] of CUSTOM) {
    if (!c.shown) continue;
    const ref = CUSTOM_OBJ.get(id);
    if (!ref) continue;
    const { o, kind } = ref;
    const star = kind === 'catalog' || kind === 'phot' || o.k === 'star';
    muted(group && group !== (star ? 'stars' : 'objects'), () => {
      drawPickMarker(o, kind, false);
      clickable(o, kind);
      const [X, Y] = toScreen(o.x, o.y);
      const text = (c.text || preferredLabel(o, kind)).slice(0, 54);
      placeLabel(text, X + 6, Y - 6, selectionColour(kind, o), id, true, [X, Y]);
    });
  }
}

function drawPhotRings() {
  if (!SEL || !on('lyPhot') || !on('lyPhotRings') || !photValid()) return;
  if ((SEL.kind !== 'catalog' && SEL.kind !== 'phot') || !SEL.o.ph) return;
  const o = SEL.o, z = view.zoom, [X, Y] = toScreen(o.x, o.y);
  const rout = num(PHOT.rout, 0) * z;
  if (offScreen(X, Y, rout + 20)) return;
  ctx.save();
  ctx.lineWidth = 1.2;
  ctx.strokeStyle = alpha(col('colCatalog'), 0.95);
  ctx.beginPath(); ctx.arc(X, Y, num(PHOT.r, 0) * z, 0, 2 * Math.PI); ctx.stroke();
  ctx.strokeStyle = 'rgba(127,215,255,0.65)';
  ctx.setLineDash([5, 4]);
  ctx.beginPath(); ctx.arc(X, Y, num(PHOT.rin, 0) * z, 0, 2 * Math.PI); ctx.stroke();
  ctx.beginPath(); ctx.arc(X, Y, rout, 0, 2 * Math.PI); ctx.stroke();
  ctx.setLineDash([]);
  ctx.font = '600 11px ' + fontStack();
  ctx.fillStyle = 'rgba(127,215,255,0.95)';
  ctx.fillText('photometry', X + rout + 6, Y - 6);
  ctx.restore();
}

function drawSelection() { if (SEL) drawPickMarker(SEL.o, SEL.kind, true); }
