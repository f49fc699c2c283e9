// ---- naming, identities, coordinate and value texts ----

function pad2(n) { return (n < 10 ? '0' : '') + n; }

// Degrees of RA as 5h07m03.2s. Seconds that round to 60.0 carry into the
// minutes and on into the hours.
function fmtRA(ra) {
  if (!isFinite(ra)) return '';
  ra = ((ra % 360) + 360) % 360;
  const tenths = Math.round(ra / 15 * 36000);  // tenths of a second of time
  let t = tenths % (24 * 36000);
  const H = Math.floor(t / 36000); t -= H * 36000;
  const M = Math.floor(t / 600); t -= M * 600;
  const S = (t / 10).toFixed(1);
  return H + 'h' + pad2(M) + 'm' + S.padStart(4, '0') + 's';
}

// Degrees of Dec as +41° 16′ 09.0″ with U+2212 for negative values; seconds
// that round to 60.0 carry into the minutes and degrees.
function fmtDec(dec) {
  if (!isFinite(dec)) return '';
  const neg = dec < 0;
  let t = Math.round(Math.abs(dec) * 36000);  // tenths of an arcsecond
  const D = Math.floor(t / 36000); t -= D * 36000;
  const M = Math.floor(t / 600); t -= M * 600;
  return (neg && (D || M || t) ? '\u2212' : '+') + D + '° ' + pad2(M) + '′ ' + (t / 10).toFixed(1) + '″';
}

function sepDeg(ra1, de1, ra2, de2) {
  const a = vecOf(ra1, de1), b = vecOf(ra2, de2);
  const cx = a[1] * b[2] - a[2] * b[1], cy = a[2] * b[0] - a[0] * b[2], cz = a[0] * b[1] - a[1] * b[0];
  return Math.atan2(Math.hypot(cx, cy, cz), dot3(a, b)) * R2D;
}

function thousands(n) { return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }

function fmtDistLy(o) {
  if (!o) return '';
  let ly = NaN;
  if (typeof o.dist_ly === 'number' && o.dist_ly > 0) ly = o.dist_ly;
  else if (typeof o.plx === 'number' && o.plx > 0.05) ly = 3261.563777 / o.plx;
  if (!(ly > 0) || !isFinite(ly)) return '';
  if (ly < 10) return ly.toFixed(1) + ' ly';
  if (ly < 1000) return Math.round(ly) + ' ly';
  if (ly < 10000) return thousands(ly) + ' ly';
  return (ly / 1000).toFixed(1) + 'k ly';
}

function fmtFlux(f) {
  if (typeof f !== 'number' || !isFinite(f)) return '';
  if (Math.abs(f) >= 1000000) return (f / 1000000).toFixed(2) + 'M';
  if (Math.abs(f) >= 1000) return (f / 1000).toFixed(2) + 'k';
  return f.toFixed(1);
}

// Census counts: 2.0k, 12k, 1.3M.
function fmtCount(n) {
  if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
  if (n >= 10000) return Math.round(n / 1000) + 'k';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(Math.round(n));
}

function signed(v, d) { return (v >= 0 ? '+' : '-') + Math.abs(v).toFixed(d); }

// ---- catalogue ids, common names, alias groups ----
const ID_PREFIXES = ['NGC', 'IC', 'M', 'Sh2', 'SH2', 'vdB', 'VdB', 'LBN', 'LDN', 'Ced', 'Arp', 'PGC', 'Barnard'];
const ID_RE = new RegExp('^(' + ID_PREFIXES.join('|') + ')\\s*-?\\s*(\\S+)', 'i');

function catalogId(name) {
  const s = String(name == null ? '' : name).trim();
  if (/^B\d/.test(s)) return s;
  const m = ID_RE.exec(s);
  if (m) return m[1] + ' ' + m[2];
  const w = /^(NGC|IC)\s+(\S+)/i.exec(s);
  if (w) return w[1] + ' ' + w[2];
  return s;
}

// A trailing "(NGC 224)" names an alias, not the object's common name.
function stripAliasNote(s) { return s.replace(/\s*\((?:NGC|IC|M)\s*\d+[^)]*\)\s*$/i, '').trim(); }

function commonName(o) {
  if (!o) return '';
  if (typeof o.common === 'string' && o.common.trim()) return o.common.trim();
  const name = String(o.n == null ? '' : o.n).trim();
  const id = catalogId(name);
  if (id && name !== id && name.startsWith(id)) return stripAliasNote(name.slice(id.length).replace(/^[·\s\-]+/, ''));
  const m = /^(?:NGC|IC|M)\s*\d+\S*\s+(.+)$/i.exec(name);
  if (m) return stripAliasNote(m[1].replace(/^[·\s\-]+/, ''));
  return /^(NGC|IC|M)\s*\d/i.test(name) ? '' : name;
}

function objScore(o) {
  const m = typeof o.m === 'number' && o.m >= 0 ? o.m : 99;
  const r = typeof o.r === 'number' ? o.r : 0;
  return 8 * r + (20 - m) + (o.k === 'M' ? 500 : 0);
}

// Entries of DSO by kind, each list by descending score.
function objectLists(dso) {
  const L = { M: [], NGC: [], IC: [], star: [] };
  for (const o of Array.isArray(dso) ? dso : []) if (o && L[o.k]) L[o.k].push(o);
  for (const k in L) L[k].sort((a, b) => objScore(b) - objScore(a));
  return L;
}

const LISTS = objectLists(typeof DSO !== 'undefined' ? DSO : []);
const NAMED = new Map(LISTS.star.map(o => [String(o.n).toLowerCase(), o]));
const ALIAS_CACHE = new Map();
const KIND_RANK = { M: 0, NGC: 1, IC: 2 };

function objId(o, kind) {
  if (o.__id) return o.__id;
  let id;
  if (kind === 'catalog') {
    if (o.n) id = 'star|' + String(o.n).toLowerCase();
    // A row that names no star of its own ("unavailable (…)") is told apart by
    // its position, so that a label made for one such star stays on it.
    else if (/^unavailable\b/.test(String(o.id))) id = 'catalog|' + o.id + '|' + num(o.ra, 0).toFixed(6) + '|' + num(o.de, 0).toFixed(6);
    else id = 'catalog|' + o.id;
  }
  else if (kind === 'gc') id = 'marker|galactic-center';
  else if (kind === 'sky') id = 'sky|' + o.ra.toFixed(6) + '|' + o.de.toFixed(6);
  else if (kind === 'dso' && o.k === 'star') id = 'star|' + String(o.n).toLowerCase();
  else id = (o.k || 'obj') + '|' + o.n + '|' + num(o.ra, 0).toFixed(5) + '|' + num(o.de, 0).toFixed(5);
  Object.defineProperty(o, '__id', { value: id, enumerable: false, writable: true });
  return id;
}

// A catalogue star's identity, or '' when the row carries the reason none was
// found ("unavailable (…)"): a reason is never shown as the star's name.
function starIdentity(o) {
  const id = o && o.id != null ? String(o.id).trim() : '';
  return id && !/^unavailable\b/i.test(id) ? id : '';
}
// A catalogue star's name: its own name, its identity, or its magnitude.
// What the panel says when Star IDs are asked for and the solve brought no
// catalogue stars to label (its UCAC4 stage had no catalogue): the tick alone
// would draw nothing and say nothing.
function starIdsNote(catalog, idsOn) {
  if (!idsOn || (Array.isArray(catalog) && catalog.length > 0)) return '';
  return 'Star IDs: no catalogue stars to label (the UCAC4 star catalogue is not installed)';
}

function catalogStarName(o) {
  if (o.n) return String(o.n);
  const id = starIdentity(o);
  if (id) return 'Star ' + id;
  return typeof o.v === 'number' && isFinite(o.v) ? 'Star V ' + o.v.toFixed(2) : 'Star';
}

function isMNI(o) { return o && (o.k === 'M' || o.k === 'NGC' || o.k === 'IC'); }

function aliasGroup(o) {
  if (!isMNI(o)) return [o];
  const id = objId(o, 'dso');
  if (ALIAS_CACHE.has(id)) return ALIAS_CACHE.get(id);
  const cn = commonName(o).toLowerCase();
  const g = [o];
  for (const k of ['M', 'NGC', 'IC']) for (const p of LISTS[k]) {
    if (p === o || g.includes(p)) continue;
    const s = sepDeg(o.ra, o.de, p.ra, p.de);
    if (s > 0.25) continue;
    const pc = commonName(p).toLowerCase();
    if ((cn && pc === cn) || (s <= 0.035 && Math.abs(o.de - p.de) <= 0.049)) g.push(p);
  }
  ALIAS_CACHE.set(id, g);
  return g;
}

function aliasOwner(o) {
  if (!isMNI(o)) return o;
  let best = null;
  for (const p of aliasGroup(o))
    if (!best || KIND_RANK[p.k] < KIND_RANK[best.k] || (p.k === best.k && objScore(p) > objScore(best))) best = p;
  return best;
}

function groupIds(o) {
  const g = aliasGroup(o), messier = [], ngcic = [];
  for (const p of g) {
    const id = catalogId(p.n);
    const list = p.k === 'M' ? messier : ngcic;
    if (p.k !== 'M' && p.k !== 'NGC' && p.k !== 'IC') continue;
    if (id && !list.includes(id)) list.push(id);
  }
  let common = '';
  for (const p of g) { common = commonName(p); if (common) break; }
  return { messier, ngcic, common };
}

function labelStyleValue() {
  const el = typeof document !== 'undefined' && document.getElementById('labelStyle');
  return el ? el.value : 'messier';
}

function preferredLabel(o, kind, style) {
  if (!o) return '';
  style = style || labelStyleValue();
  if (kind === 'catalog') return catalogStarName(o);
  if (kind === 'gc') return 'Galactic Center';
  if (kind === 'phot') return 'Measured source';
  if (kind === 'sky') return o.n && o.n !== 'Sky position' ? String(o.n) : 'RA ' + fmtRA(o.ra) + '  Dec ' + fmtDec(o.de);
  if (!isMNI(o)) return String(o.n == null ? '' : o.n);
  const { messier, ngcic, common } = groupIds(o);
  const cid = catalogId(o.n);
  if (style === 'common') return common || messier[0] || ngcic[0] || cid;
  if (style === 'ngc') return ngcic[0] || messier[0] || cid;
  if (style === 'both') {
    const ids = messier.concat(ngcic.filter(i => !messier.includes(i)));
    return (ids.length ? ids.join(' / ') : cid) + (common ? ' · ' + common : '');
  }
  if (messier.length) return common ? common + ' (' + messier[0] + ')' : messier[0];
  return common || ngcic[0] || cid;
}

// The label builder's name by mode.
function nameByMode(o, kind, mode) {
  if (mode === 'none') return '';
  if (kind === 'sky') return mode === 'common' ? 'Sky position' : '';
  if (kind === 'dso' && o.k === 'star' && !o.n) return 'Star';
  if (isMNI(o)) {
    const { messier, ngcic, common } = groupIds(o);
    if (mode === 'messier' && !messier.length) return common || catalogId(o.n);
    if (mode === 'ngc') return ngcic.length ? ngcic.join(' / ') : preferredLabel(o, kind, mode);
  }
  return preferredLabel(o, kind, mode);
}

const FIELD_CAPTIONS = {
  ra: 'RA', dec: 'Dec', catalog: 'Catalog', common: 'Common', type: 'Type', aliases: 'Aliases', mag: 'Mag',
  dist: 'Distance', calmag: 'Phot V', flux: 'Flux', snr: 'SNR', resid: 'Difference', size: 'Size',
  starid: 'Star ID', pixel: 'Pixel',
};
const CAPTION_WORDS = ['RA', 'Dec', 'V mag', 'Measured', 'Phot V', 'Flux', 'SNR', 'Difference', 'Magnitude', 'Size',
  'Star ID', 'Catalog', 'Common', 'Type', 'Aliases', 'Pixel'];

function kindPrefix(o) { return o.k === 'M' ? 'Messier · ' : o.k === 'NGC' ? 'NGC · ' : o.k === 'IC' ? 'IC · ' : ''; }
function objPixelScale() { return typeof META === 'object' && META ? num(META.scale, 1) : 1; }

// Label fields available for a selection: [[key, text], ...], only those with a value.
function labelFields(o, kind) {
  const out = [];
  const add = (k, t) => { if (t) out.push([k, t]); };
  add('ra', 'RA ' + fmtRA(o.ra));
  add('dec', 'Dec ' + fmtDec(o.de));
  const ph = o.ph;
  if (kind === 'catalog') {
    if (typeof o.v === 'number') add('mag', 'V mag ' + o.v.toFixed(2));
    const d = fmtDistLy(o); if (d) add('dist', 'Distance ' + d);
    if (ph) {
      const sat = ph.sat ? ' (sat)' : '';
      if (isFinite(ph.cv)) add('calmag', 'Phot V ' + ph.cv.toFixed(3) + sat);
      const f = fmtFlux(ph.f); if (f) add('flux', 'Flux ' + f);
      if (isFinite(ph.snr)) add('snr', 'SNR ' + ph.snr.toFixed(1));
      if (isFinite(ph.r)) add('resid', 'Difference ' + signed(ph.r, 3) + ' mag' + sat);
    }
    const sid = starIdentity(o); if (sid) add('starid', 'Star ID ' + sid);
  } else if (kind === 'gc') {
    add('type', 'Type ' + (o.t || 'Milky Way core'));
  } else if (kind === 'sky') {
    add('type', 'Type ' + (o.t || 'Custom sky annotation'));
    add('pixel', 'Pixel ' + o.x.toFixed(1) + ', ' + o.y.toFixed(1));
  } else if (kind === 'phot') {
    if (ph && isFinite(ph.cv)) add('calmag', 'Phot V ' + ph.cv.toFixed(3) + (ph.sat ? ' (sat)' : ''));
    if (ph) { const f = fmtFlux(ph.f); if (f) add('flux', 'Flux ' + f); if (isFinite(ph.snr)) add('snr', 'SNR ' + ph.snr.toFixed(1)); }
  } else if (o.k === 'star') {
    add('type', 'Type Star');
    if (typeof o.m === 'number' && o.m >= 0) add('mag', 'Magnitude ' + o.m.toFixed(1));
    const d = fmtDistLy(o); if (d) add('dist', 'Distance ' + d);
  } else {
    const ids = isMNI(o) ? (g => g.messier.concat(g.ngcic))(groupIds(o)) : [];
    add('catalog', 'Catalog ' + (ids.length ? ids.join(' / ') : String(o.k || 'obj').toUpperCase()));
    const cn = isMNI(o) ? groupIds(o).common : commonName(o);
    if (cn) add('common', 'Common ' + cn);
    add('type', 'Type ' + kindPrefix(o) + (o.t || 'Object'));
    const al = aliasNames(o);
    if (al) add('aliases', 'Aliases ' + al);
    if (typeof o.m === 'number' && o.m >= 0) add('mag', 'Magnitude ' + o.m.toFixed(1));
    if (o.r > 0) add('size', 'Size ≈ ' + (2 * o.r * objPixelScale() / 60).toFixed(1) + '′');
  }
  return out;
}

function aliasNames(o) {
  if (!isMNI(o)) return '';
  return aliasGroup(o).filter(p => p !== o).map(p => String(p.n)).join(', ');
}

// The builder's label: the name by mode and each ticked field not yet in it.
function builtLabel(o, kind, mode, ticked) {
  const parts = [];
  const name = nameByMode(o, kind, mode || labelStyleValue());
  if (name) parts.push(name);
  const fields = labelFields(o, kind);
  for (const [k, t] of fields) if (ticked && ticked.includes(k) && !parts.some(p => p.includes(t))) parts.push(t);
  const s = parts.join(' · ');
  return s || preferredLabel(o, kind);
}

// ---- photometry texts ----
function photValid() {
  return typeof PHOT === 'object' && PHOT !== null && PHOT.ok === true;
}
function measValid() { return photValid() && Array.isArray(MEAS); }

function measuredText(ph) {
  if (!ph || !isFinite(ph.cv)) return '';
  return 'Photometry V ' + ph.cv.toFixed(3) + (ph.sat ? ' (sat)' : '') + (ph.bl ? ' (blend)' : '');
}

function quickRows(o, kind) {
  const rows = [['Measured', measuredText(o.ph) || 'not measured']];
  if (kind === 'catalog' && typeof o.v === 'number') rows.push(['Catalog V', o.v.toFixed(2)]);
  return rows;
}

function q(v, d) { return typeof v === 'number' && isFinite(v) ? v.toFixed(d) : '?'; }

function fullPhotRows(o, kind) {
  const ph = o.ph, rows = [];
  if (kind === 'catalog') {
    const v = typeof o.v === 'number' ? o.v.toFixed(2) : '?';
    if (!ph) { rows.push(['Magnitudes', 'Catalog V ' + v + '  |  Photometry not measured']); return rows; }
    rows.push(['Magnitudes', 'Catalog V ' + v + '  |  ' + measuredText(ph) + (ph.sat ? ' estimate' : '')]);
    if (isFinite(ph.r)) rows.push(['Difference', signed(ph.r, 3) + ' mag  (photometry − Catalog)' + (ph.sat ? ' unreliable' : '')]);
  }
  if (!ph) return rows;
  const P = typeof PHOT === 'object' && PHOT ? PHOT : {};
  rows.push(['Aperture', q(P.r, 2) + ' px  annulus ' + q(P.rin, 1) + '-' + q(P.rout, 1) + ' px']);
  rows.push(['Flux', fmtFlux(ph.f)]);
  rows.push(['Instrumental mag', isFinite(ph.mi) ? ph.mi.toFixed(4) : '']);
  rows.push(['SNR', isFinite(ph.snr) ? ph.snr.toFixed(1) : '']);
  rows.push(['Peak / BG', isFinite(ph.pk) && isFinite(ph.bg) ? ph.pk.toFixed(1) + ' / ' + ph.bg.toFixed(1) : '']);
  rows.push(['FWHM', isFinite(ph.fw) ? ph.fw.toFixed(2) + ' px' : '']);
  return rows.concat(photStatusRows(ph));
}

function photStatusRows(ph) {
  const rows = [];
  if (ph && ph.sat) rows.push(['Photometry status', 'saturated / near sensor limit; value is a clipped-flux estimate']);
  if (ph && ph.bl) rows.push(['Photometry status', 'blended / contaminated — the aperture caught a brighter neighbour, so Measured V is for the blend, not this catalogue star']);
  return rows;
}

// Offered to host scripts: the selection's label with its photometry.
function selectionLabelWithPhot(o, kind) {
  const ph = o.ph;
  let s = preferredLabel(o, kind) || 'Measured source';
  if (ph && isFinite(ph.cv)) s += ' · Measured V ' + ph.cv.toFixed(3) + (ph.sat ? ' sat' : '') + (ph.bl ? ' blend' : '');
  if (kind === 'catalog' && typeof o.v === 'number') s += ' · Catalog V ' + o.v.toFixed(2);
  return s;
}

// Calibrated V at instrumental magnitude x; NaN without a calibration.
function calValue(x, P) {
  P = P || (typeof PHOT === 'object' ? PHOT : null);
  if (!P || P.ok !== true) return NaN;
  const K = Array.isArray(P.knots) ? P.knots : [], T = Array.isArray(P.tangents) ? P.tangents : [];
  if (P.model === 'spline') {
    if (K.length < 2 || T.length < K.length) return NaN;
    const n = K.length;
    if (x <= K[0][0]) return K[0][1] + T[0] * (x - K[0][0]);
    if (x >= K[n - 1][0]) return K[n - 1][1] + T[n - 1] * (x - K[n - 1][0]);
    let lo = 0, hi = n - 1;
    while (hi - lo > 1) { const mid = (lo + hi) >> 1; if (K[mid][0] <= x) lo = mid; else hi = mid; }
    const x0 = K[lo][0], x1 = K[hi][0], h = Math.max(1e-12, x1 - x0);
    const t = Math.max(0, Math.min(1, (x - x0) / h)), t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * K[lo][1] + (t3 - 2 * t2 + t) * h * T[lo] + (-2 * t3 + 3 * t2) * K[hi][1] + (t3 - t2) * h * T[hi];
  }
  return num(P.zp, NaN) + num(P.slope, NaN) * x;
}

// The calibration chart as an SVG element built with DOM calls.
function calibrationChart(sel, doc) {
  doc = doc || document;
  const P = PHOT, pts = Array.isArray(P && P.pts) ? P.pts.filter(p => Array.isArray(p) && isFinite(p[0]) && isFinite(p[1])) : [];
  if (!photValid() || !pts.length) return null;
  const NS = 'http://www.w3.org/2000/svg', W = 270, H = 120, m = 24;
  const svg = doc.createElementNS(NS, 'svg');
  svg.setAttribute('width', W); svg.setAttribute('height', H); svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  svg.setAttribute('class', 'calChart');
  const el = (name, attrs, parent) => {
    const e = doc.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    (parent || svg).appendChild(e);
    return e;
  };
  el('rect', { x: 0, y: 0, width: W, height: H, fill: '#08111f' });
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const p of pts) { x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]); y0 = Math.min(y0, p[1]); y1 = Math.max(y1, p[1]); }
  const sx = Math.max(1e-6, x1 - x0), sy = Math.max(1e-6, y1 - y0);
  const X = v => m + (v - x0) / sx * (W - 2 * m), Y = v => H - m - (v - y0) / sy * (H - 2 * m);
  el('line', { x1: m, y1: H - m, x2: W - m, y2: H - m, stroke: '#506987' });
  el('line', { x1: m, y1: m, x2: m, y2: H - m, stroke: '#506987' });
  for (const p of pts.slice(0, 600)) el('circle', { cx: X(p[0]).toFixed(1), cy: Y(p[1]).toFixed(1), r: 1.3, fill: '#7fd7ff', opacity: 0.45 });
  const line = [];
  for (let i = 0; i < 73; i++) {
    const x = x0 + sx * i / 72, y = calValue(x);
    if (isFinite(y)) line.push(X(x).toFixed(1) + ',' + Y(y).toFixed(1));
  }
  el('polyline', { points: line.join(' '), fill: 'none', stroke: '#ffd76a', 'stroke-width': 2 });
  if (sel && sel.ph && isFinite(sel.ph.mi) && isFinite(sel.v))
    el('circle', { cx: X(sel.ph.mi).toFixed(1), cy: Y(sel.v).toFixed(1), r: 4.2, fill: '#ff6f9f', stroke: '#ffffff' });
  const text = (x, y, s, anchor) => { const t = el('text', { x, y, fill: '#9fb6d0', 'font-size': 10, 'text-anchor': anchor || 'start' }); t.textContent = s; };
  text(m, 14, 'Catalog calibration · ' + (P.model === 'spline' ? 'spline' : 'linear'));
  text(W - m, H - 8, 'm_inst', 'end');
  text(4, m - 4, 'Catalog V');
  return svg;
}
