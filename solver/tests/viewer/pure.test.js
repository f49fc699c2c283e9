// The report page's pure functions under node: the camera model against the
// solver's own, naming, formatters, label seats and the horizon curve.
'use strict';
const test = require('node:test');
const strict = require('node:assert/strict');
// Values from the page's scope carry its own prototypes: compare them as data.
const plain = v => JSON.parse(JSON.stringify(v));
const assert = Object.assign((...a) => strict(...a), strict, { deepEqual: (a, b, m) => strict.deepEqual(plain(a), plain(b), m) });
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const SRC = process.env.VIEWER_SOURCES || path.join(__dirname, '../../src/output/viewer');
const PURE = ['projection.js', 'naming.js', 'labels.js', 'drawing.js', 'picking.js', 'mask.js'];

// A page scope without a document: the data blocks and a canvas whose text
// is 6 px per character at 10 px.
function page(blocks = {}) {
  const measure = { font: '10px x' };
  const ctx = {
    set font(f) { measure.font = f; }, get font() { return measure.font; },
    measureText(t) { const px = parseFloat(/(\d+(?:\.\d+)?)px/.exec(measure.font)[1]); return { width: t.length * px * 0.6 }; },
  };
  for (const f of ['save', 'restore', 'fillText', 'strokeText', 'beginPath', 'arc', 'stroke', 'rect', 'clip', 'setLineDash', 'moveTo', 'lineTo'])
    ctx[f] = () => {};
  const sandbox = {
    META: { w: 1000, h: 800, jw: 1000, jh: 800, scale: 10, ra: 10, dec: 41, proj: 'tan', detected: 0, detectCap: 2000 },
    MODEL: { kind: 'tan', crpix: [500, 400], crval: [0.17, 0.71], cd: [-4.8e-5, 0, 0, -4.8e-5], k: [0, 0, 0], rmax: 640 },
    DSO: [], CATALOG: [], INPUT_META: [], PHOT: { ok: false }, MEAS: [],
    canvas: { width: 1000, height: 800 }, ctx, console,
    ...blocks,
  };
  const c = vm.createContext(sandbox);
  for (const f of PURE) vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), c, { filename: f });
  const run = code => vm.runInContext(code, c);
  return { c, run, ctx };
}

// ---- camera model against the solver ----
test('camera models agree with the solver', t => {
  const bin = process.env.VIEWER_MODEL_FIXTURES;
  if (!bin) {
    // The build's viewer_model_fixtures, named by ctest.
    if (process.env.CI === 'true') strict.fail('VIEWER_MODEL_FIXTURES is not set; under CI every test must run');
    t.skip('VIEWER_MODEL_FIXTURES is not set');
    return;
  }
  const fixtures = JSON.parse(execFileSync(bin, { encoding: 'utf8' }));
  const P = page();
  assert.equal(fixtures.length, 5);
  for (const f of fixtures) {
    P.c.__m = f.model;
    const M = P.run('buildModel(__m)');
    assert.ok(f.pts.length >= 40, f.name + ' has sample points');
    let worstPx = 0, worstDeg = 0;
    for (const p of f.pts) {
      const q = P.c.skyToPixWarped(p.ra, p.dec, M);
      assert.ok(q, f.name + ' projects ' + JSON.stringify(p));
      worstPx = Math.max(worstPx, Math.hypot(q[0] - p.px, q[1] - p.py));
      const s = P.c.pixToSky(p.x, p.y, M);
      const dra = Math.abs(((s[0] - p.ra + 540) % 360) - 180) * Math.cos(p.dec * Math.PI / 180);
      worstDeg = Math.max(worstDeg, dra, Math.abs(s[1] - p.dec));
    }
    assert.ok(worstPx <= 1e-6, `${f.name}: skyToPixWarped off by ${worstPx} px`);
    assert.ok(worstDeg <= 1e-9, `${f.name}: pixToSky off by ${worstDeg} deg`);
  }
  // The warp is removed: without the inverse the wide fixture is off by pixels.
  const warped = fixtures.find(f => f.name === 'tan-warp');
  P.c.__m = Object.assign({}, warped.model);
  delete P.c.__m.warp;
  const bare = P.run('buildModel(__m)');
  const p = warped.pts[10], s = P.c.pixToSky(p.x, p.y, bare);
  assert.ok(Math.abs(s[1] - p.dec) * 3600 / 15 > 0.1, 'the fixture warp is large enough to matter');
});

// ---- formatters ----
test('fmtRA and fmtDec, carries included', () => {
  const P = page();
  const cases = [
    ['fmtRA', 0, '0h00m00.0s'], ['fmtRA', 10.68479, '0h42m44.3s'], ['fmtRA', 83.8221, '5h35m17.3s'],
    ['fmtRA', 74.9999999, '5h00m00.0s'], ['fmtRA', 75 - 0.01 / 3600 * 15, '5h00m00.0s'], ['fmtRA', 359.99999, '0h00m00.0s'],
    ['fmtRA', 15 * (4 + 59 / 60 + 59.94 / 3600), '4h59m59.9s'],
    ['fmtDec', 41.26906, '+41° 16′ 08.6″'.replace('08.6', '8.6')], ['fmtDec', -5.391, '\u22125° 23′ 27.6″'],
    ['fmtDec', 29.9999999, '+30° 00′ 0.0″'], ['fmtDec', -(0 + 59 / 60 + 59.96 / 3600), '\u22121° 00′ 0.0″'],
    ['fmtDec', 0, '+0° 00′ 0.0″'], ['fmtDec', -0.00000001, '+0° 00′ 0.0″'],
  ];
  for (const [f, v, want] of cases) assert.equal(P.c[f](v), want, `${f}(${v})`);
});

test('distance, flux and census counts', () => {
  const P = page();
  const d = [[{ dist_ly: 4.37 }, '4.4 ly'], [{ dist_ly: 642.7 }, '643 ly'], [{ dist_ly: 2537 }, '2,537 ly'],
    [{ dist_ly: 2537000 }, '2537.0k ly'], [{ plx: 400 }, '8.2 ly'], [{ plx: 100 }, '33 ly'], [{ plx: 0.04 }, ''], [{ dist_ly: -1 }, ''], [{}, '']];
  for (const [o, want] of d) assert.equal(P.c.fmtDistLy(o), want, JSON.stringify(o));
  const f = [[12.34, '12.3'], [1234.5, '1.23k'], [2500000, '2.50M'], [NaN, ''], [Infinity, '']];
  for (const [v, want] of f) assert.equal(P.c.fmtFlux(v), want, String(v));
  const n = [[999, '999'], [1000, '1.0k'], [2000, '2.0k'], [12345, '12k'], [1250000, '1.3M']];
  for (const [v, want] of n) assert.equal(P.c.fmtCount(v), want, String(v));
});

test('star IDs without catalogue stars say why', () => {
  const none = page();
  assert.equal(none.c.starIdsNote(none.c.CATALOG, true),
    'Star IDs: no catalogue stars to label (the UCAC4 star catalogue is not installed)');
  assert.equal(none.c.starIdsNote(undefined, true),
    'Star IDs: no catalogue stars to label (the UCAC4 star catalogue is not installed)');
  assert.equal(none.c.starIdsNote(none.c.CATALOG, false), '');
  const some = page({ CATALOG: [{ x: 1, y: 1, v: 5.5, id: 'a', n: '', ra: 10, de: 41 }] });
  assert.equal(some.c.starIdsNote(some.c.CATALOG, true), '');
});

test('census and photometry texts', () => {
  const P = page({
    META: { w: 2000, h: 1000, jw: 2000, jh: 1000, scale: 36, ra: 10.68, dec: 41.27, proj: 'tan', detected: 2000, detectCap: 2000 },
    CATALOG: [{ x: 1, y: 1, v: 5.5, id: 'a', n: '', ra: 10, de: 41 }, { x: 2, y: 2, v: 9, id: 'b', n: '', ra: 10, de: 41 }],
    DSO: [{ k: 'M', n: 'M31 Andromeda Galaxy (NGC 224)', t: 'Galaxy', tc: 'G', m: 3.4, r: 50, x: 10, y: 10, ra: 10.68, de: 41.27 },
      { k: 'NGC', n: 'NGC 7000 North America Nebula', t: 'Nebula', tc: 'Neb', m: 4, r: 5, x: 20, y: 20, ra: 11, de: 42 }],
    PHOT: { ok: true, model: 'linear', zp: 22.5, slope: 1.01, rms: 0.04, r: 6.7, rin: 26.7, rout: 40.1, fwhm: 4.46, cal: 43, n: 99, sat: 3 },
  });
  const lines = P.c.censusText(2).split('\n');
  assert.equal(lines[0], '☆ STAR CENSUS');
  assert.equal(lines[1], 'Detected:   2.0k+');
  assert.equal(lines[2], 'Visible:    2 Catalog markers');
  assert.equal(lines[3], 'Naked Eye:  ~1');
  assert.equal(lines[4], 'Catalog stars: 2 in field');
  assert.ok(lines.includes('Nebulae:    1 (North America Nebula)'), lines.join('|'));
  assert.ok(lines.includes('Galaxies*:  1 (Andromeda Galaxy (M 31))'), lines.join('|'));
  assert.ok(lines.includes('Sky Area:   200.0 sq°'));
  assert.ok(lines.includes('Scale:      36.00"/px'));
  assert.ok(lines.includes('FOV:        20.0° x 10.0°'));
  assert.equal(lines[lines.length - 1], 'Total (est): ~2');
  assert.match(lines.find(l => l.startsWith('Gal. Lat:')), /^Gal\. Lat:   -2[12]°$/);
  // Galaxies: |b| near 21.6 gives 40 per square degree over 200 sq°.
  assert.ok(lines.includes('Galaxies:   ~8.0k'));
  assert.equal(P.c.photSummaryText(), ['Per-image calibration', 'Source: current image pixels', 'Aperture r: 6.70 px',
    'Sky annulus: 26.7-40.1 px', 'FWHM: 4.46 px', 'Catalog comps: 43 / 99', 'Saturated flagged: 3', 'Model: linear',
    'Fit: V = 22.500 + 1.010 m_inst', 'RMS: 0.040 mag'].join('\n'));
  const none = page({ PHOT: { ok: false, warn: 'Too few catalogue stars' } });
  assert.equal(none.c.photSummaryText(), 'Calibration unavailable\nToo few catalogue stars');
  assert.equal(page({ PHOT: { ok: false } }).c.photSummaryText(), 'Calibration unavailable\nNo Catalog photometry fit');
  const ph = { f: 1234.5, mi: -7.1234, cv: 8.1234, r: -2.5, snr: 55.55, pk: 120.25, bg: 20.5, fw: 3.333, sat: 1, bl: 1 };
  assert.equal(P.c.measuredText(ph), 'Photometry V 8.123 (sat) (blend)');
  const rows = P.c.fullPhotRows({ v: 10.6234, ph }, 'catalog');
  assert.deepEqual(rows.slice(0, 3).map(r => r[1]), ['Catalog V 10.62  |  Photometry V 8.123 (sat) (blend) estimate',
    '-2.500 mag  (photometry − Catalog) unreliable', '6.70 px  annulus 26.7-40.1 px']);
  assert.deepEqual(rows.slice(-2).map(r => r[0]), ['Photometry status', 'Photometry status']);
  assert.deepEqual(P.c.fullPhotRows({ v: 9 }, 'catalog'), [['Magnitudes', 'Catalog V 9.00  |  Photometry not measured']]);
});

test('calibration curve: spline inside and outside the knots, linear, none', () => {
  const P = page();
  const spline = { ok: true, model: 'spline', knots: [[-10, 8], [-8, 10], [-6, 12.5]], tangents: [1, 1.1, 1.3] };
  assert.equal(P.c.calValue(-8, spline), 10);
  assert.equal(P.c.calValue(-12, spline), 6);
  assert.ok(Math.abs(P.c.calValue(-5, spline) - 13.8) < 1e-12);
  const mid = P.c.calValue(-9, spline);
  assert.ok(mid > 8.9 && mid < 9.1, String(mid));
  assert.equal(P.c.calValue(-7, { ok: true, model: 'linear', zp: 20, slope: 1.5 }), 9.5);
  assert.ok(Number.isNaN(P.c.calValue(-7, { ok: false })));
});

// ---- naming ----
const CATALOGUE = [
  { k: 'M', n: 'M42 Orion Nebula (NGC 1976)', t: 'HII region', tc: 'HII', m: 4, r: 40, x: 100, y: 100, ra: 83.8221, de: -5.3911 },
  { k: 'NGC', n: 'NGC 1976 Orion Nebula', t: 'HII region', tc: 'HII', m: 4, r: 40, x: 100, y: 100, ra: 83.8221, de: -5.3911 },
  { k: 'M', n: 'M43 (NGC 1982)', t: 'HII region', tc: 'HII', m: 9, r: 10, x: 110, y: 80, ra: 83.8892, de: -5.2700 },
  { k: 'NGC', n: 'NGC 1982', t: 'HII region', tc: 'HII', m: 9, r: 5, x: 110, y: 80, ra: 83.8900, de: -5.2710 },
  { k: 'NGC', n: 'NGC 1977', t: 'Reflection nebula', tc: 'RfN', m: 7, r: 20, x: 120, y: 60, ra: 83.85, de: -4.84 },
  { k: 'IC', n: 'IC 434 Horsehead', t: 'Emission nebula', tc: 'EmN', m: 7.3, r: 30, x: 300, y: 300, ra: 85.25, de: -2.45 },
  { k: 'star', n: 'Rigel', t: 'Star', tc: 'star', m: 0.13, r: 0, x: 500, y: 700, ra: 78.6345, de: -8.2016 },
];

test('catalogue ids and common names', () => {
  const P = page();
  const ids = [['M42 Orion Nebula (NGC 1976)', 'M 42'], ['NGC1976', 'NGC 1976'], ['ngc-7000 North America', 'ngc 7000'],
    ['IC 434 Horsehead', 'IC 434'], ['Sh2-155', 'Sh2 155'], ['B33', 'B33'], ['Barnard 33', 'Barnard 33'], ['Rigel', 'Rigel'],
    ['  vdB 142 ', 'vdB 142']];
  for (const [n, want] of ids) assert.equal(P.c.catalogId(n), want, n);
  const common = [[{ n: 'M42 Orion Nebula (NGC 1976)' }, 'Orion Nebula'], [{ n: 'NGC 7000 North America Nebula' }, 'North America Nebula'],
    [{ n: 'M2 (NGC 7089)' }, ''], [{ n: 'NGC 1977' }, ''], [{ n: 'Rigel' }, 'Rigel'], [{ n: 'NGC 2244', common: 'Rosette' }, 'Rosette']];
  for (const [o, want] of common) assert.equal(P.c.commonName(o), want, o.n);
});

test('alias groups, owners and preferred labels under the four styles', () => {
  const P = page({ DSO: CATALOGUE });
  const [m42, n1976, m43, n1982, n1977, ic434, rigel] = P.c.DSO;
  const group = P.c.aliasGroup(n1976);
  assert.ok(group.includes(m42) && group.includes(n1976), 'same common name within 0.25°');
  assert.ok(!group.includes(n1977), 'no shared name and farther than 0.035°');
  assert.ok(P.c.aliasGroup(m43).includes(n1982), 'within 0.035° and 0.049° in Dec');
  assert.equal(P.c.aliasOwner(n1976), m42);
  assert.equal(P.c.aliasOwner(n1982), m43);
  assert.equal(P.c.aliasOwner(rigel), rigel);
  const styles = {
    messier: ['Orion Nebula (M 42)', 'Horsehead', 'Rigel'],
    common: ['Orion Nebula', 'Horsehead', 'Rigel'],
    ngc: ['NGC 1976', 'IC 434', 'Rigel'],
    both: ['M 42 / NGC 1976 · Orion Nebula', 'IC 434 · Horsehead', 'Rigel'],
  };
  for (const s in styles) assert.deepEqual([m42, ic434, rigel].map(o => P.c.preferredLabel(o, 'dso', s)), styles[s], s);
  assert.equal(P.c.preferredLabel(P.c.DSO[4], 'dso', 'messier'), 'NGC 1977');
  const catStar = { x: 1, y: 1, v: 8.2, id: 'UCAC4 123-456', n: '', ra: 1, de: 2 };
  assert.equal(P.c.preferredLabel(catStar, 'catalog'), 'Star UCAC4 123-456');
  assert.equal(P.c.preferredLabel({ n: 'Sky position', ra: 83.8221, de: -5.3911 }, 'sky'), 'RA 5h35m17.3s  Dec \u22125° 23′ 28.0″');
  assert.equal(P.c.preferredLabel({}, 'gc'), 'Galactic Center');
  // Identities: a named catalogue star and the named star share one.
  assert.equal(P.c.objId({ n: 'Rigel', id: 'x' }, 'catalog'), P.c.objId(rigel, 'dso'));
  assert.equal(P.c.objId(catStar, 'catalog'), 'catalog|UCAC4 123-456');
  // Rows without an identity of their own are apart by position, never one.
  const lost = (ra, de) => ({ x: 1, y: 1, v: 9, id: 'unavailable (UCAC4 catalog not found)', n: '', ra, de });
  assert.notEqual(P.c.objId(lost(10.5, 41.2), 'catalog'), P.c.objId(lost(10.6, 41.2), 'catalog'));
  assert.equal(P.c.objId(lost(10.5, 41.2), 'catalog'), P.c.objId(lost(10.5, 41.2), 'catalog'));
});

test('label builder modes and fields', () => {
  const P = page({ DSO: CATALOGUE });
  const [m42, , , , n1977, , rigel] = P.c.DSO;
  assert.equal(P.c.nameByMode(m42, 'dso', 'none'), '');
  assert.equal(P.c.nameByMode(n1977, 'dso', 'messier'), 'NGC 1977');
  assert.equal(P.c.nameByMode(m42, 'dso', 'ngc'), 'NGC 1976');
  assert.equal(P.c.nameByMode({ n: 'x', ra: 1, de: 1, x: 1, y: 1 }, 'sky', 'common'), 'Sky position');
  assert.equal(P.c.nameByMode({ n: 'x', ra: 1, de: 1, x: 1, y: 1 }, 'sky', 'messier'), '');
  assert.equal(P.c.nameByMode({ k: 'star', n: '', ra: 1, de: 1 }, 'dso', 'messier'), 'Star');
  const keys = P.c.labelFields(m42, 'dso').map(f => f[0]);
  assert.deepEqual(keys, ['ra', 'dec', 'catalog', 'common', 'type', 'aliases', 'mag', 'size']);
  assert.equal(P.c.builtLabel(m42, 'dso', 'common', ['type', 'mag']), 'Orion Nebula · Type Messier · HII region · Magnitude 4.0');
  assert.equal(P.c.builtLabel(m42, 'dso', 'none', []), 'Orion Nebula (M 42)');
  assert.deepEqual(P.c.labelFields(rigel, 'dso').map(f => f[0]), ['ra', 'dec', 'type', 'mag']);
  const star = { x: 1, y: 2, v: 7.25, id: 'S1', n: '', ra: 1, de: 2, ph: { cv: 7.3, f: 5000, snr: 40, r: 0.05, sat: 0 } };
  assert.deepEqual(P.c.labelFields(star, 'catalog').map(f => f[1]).slice(2),
    ['V mag 7.25', 'Phot V 7.300', 'Flux 5.00k', 'SNR 40.0', 'Difference +0.050 mag', 'Star ID S1']);
});

// ---- label seats ----
test('label seats: no overlaps, forced labels, one per name, the 61st Messier label', () => {
  const P = page();
  P.run('resetLabels()');
  // Crowd 200 labels into a small area: whatever is placed never overlaps.
  let placed = 0;
  for (let i = 0; i < 200; i++) if (P.c.placeLabel('Object ' + i, 300 + (i % 10) * 7, 300 + Math.floor(i / 10) * 5, '#fff', 'o|' + i, false)) placed++;
  const boxes = P.run('LB.boxes');
  assert.equal(boxes.length, placed);
  assert.ok(placed > 10 && placed < 200, String(placed));
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) assert.equal(P.c.overlapArea(boxes[i], boxes[j]), 0, `${i} and ${j} overlap`);
  for (const b of boxes) assert.ok(b[0] >= 4 && b[1] >= 4 && b[0] + b[2] <= 996 && b[1] + b[3] <= 796);
  // A forced label finds the least covered seat.
  assert.equal(P.c.placeLabel('Object 999', 330, 320, '#fff', 'o|999', false), false);
  const before = boxes.length;
  assert.equal(P.c.placeLabel('Mine', 330, 320, '#fff', 'mine', true), true);
  const mine = P.run('LB.boxes')[before];
  const seats = P.c.labelSeats(330, 320).map(s => P.c.labelBox(s, [4 * 12 * 0.6], 15, 12));
  const cover = b => boxes.slice(0, before).reduce((t, p) => t + P.c.overlapArea(p, b), 0);
  const least = Math.min(...seats.filter(b => b[0] >= 4 && b[1] >= 4).map(cover));
  assert.equal(cover(mine), least);
  // One label per name key, unless forced.
  P.run('resetLabels()');
  assert.equal(P.c.placeLabel('M 42 · Orion', 100, 100, '#fff', 'a', false), true);
  assert.equal(P.c.placeLabel('m-42/NGC 1976', 600, 600, '#fff', 'b', false), false);
  assert.equal(P.c.placeLabel('M 42', 700, 200, '#fff', 'c', true), true);
  // A label of several lines: its box covers the lines as they are painted.
  P.run('resetLabels()');
  const text = 'Orion Nebula · M 42 · Type HII region · Magnitude 4.0';
  assert.deepEqual(P.c.labelLines(text), ['Orion Nebula · M 42', 'Type HII region', 'Magnitude 4.0']);
  const painted = [];
  P.c.window = { __skyPaintTextLines: (lines, x, y, lh) => painted.push([lines.length, y, lh]) };
  assert.equal(P.c.placeLabel(text, 500, 400, '#fff', 'multi', false), true);
  const [n, y, lh] = painted[0];
  const b = P.run('LB.boxes[0]');
  assert.ok(b[1] < y - 8 && b[1] + b[3] >= y + (n - 1) * lh + 2, JSON.stringify([b, y, lh]));
  delete P.c.window;
});

// The picture at half size in the middle of a 1000 x 800 canvas: labels keep
// inside the picture, move inward rather than be cut or left out, keep off
// the grid labels placed before them and off what the window lays over it.
test('label area: inside the picture, moved inward, off grid labels and panels', () => {
  const P = page({ view: { zoom: 0.5, ox: 250.25, oy: 200.25, ready: true } });
  P.run('resetLabels()');
  const [x0, y0, x1, y1] = P.run('labelArea()');
  assert.deepEqual([x0, y0, x1, y1], [254, 204, 746, 596]);
  const inside = b => b[0] >= x0 && b[1] >= y0 && b[0] + b[2] <= x1 && b[1] + b[3] <= y1;
  const overlaps = bs => bs.some((a, i) => bs.some((b, j) => j > i && P.c.overlapArea(a, b) > 0));
  // A long name of an object at the picture's right edge: every plain seat
  // crosses it, so the label is moved in, at full size.
  assert.equal(P.c.placeLabel("De Mairan's Nebula (M 43)", 740, 300, '#fff', 'edge', false), true);
  let b = P.run('LB.boxes[0]');
  assert.ok(inside(b), JSON.stringify(b));
  assert.ok(b[3] >= Math.round(1.22 * 12) + 3, 'shrunk: ' + JSON.stringify(b));
  // A grid label takes its first free spot along its line; a second one on
  // the same spots moves along; an object label at that place keeps off both.
  P.run('resetLabels()');
  const spots = [];
  for (let x = 300; x < 700; x += 5) spots.push([x, 400]);
  P.c.__spots = spots;
  assert.deepEqual(P.run("placeGridLabel('5h40m', __spots, '500 12px x')"), [300, 400]);
  const second = P.run("placeGridLabel('+42°', __spots, '500 12px x')");
  assert.ok(second && second[0] > 300, JSON.stringify(second));
  assert.equal(P.c.placeLabel('IC 430', 300, 405, '#fff', 'ic', false), true);
  let boxes = P.run('LB.boxes');
  assert.equal(boxes.length, 3);
  assert.equal(overlaps(boxes), false, JSON.stringify(boxes));
  // Nothing goes under a box the window lays over the canvas.
  P.run('resetLabels()');
  P.run('LB.blocked = [[380, 300, 200, 200]]');
  for (let i = 0; i < 40; i++) P.c.placeLabel('Object ' + i, 400 + (i % 8) * 20, 320 + Math.floor(i / 8) * 30, '#fff', 'o|' + i, false);
  boxes = P.run('LB.boxes');
  assert.ok(boxes.length > 5);
  for (const b of boxes) {
    assert.ok(inside(b), JSON.stringify(b));
    assert.equal(P.c.overlapArea(b, [380, 300, 200, 200]), 0, JSON.stringify(b));
  }
  assert.equal(overlaps(boxes), false);
});

test('the 61st Messier label is not shown', () => {
  const dso = [];
  for (let i = 0; i < 70; i++) dso.push({ k: 'M', n: 'M' + (i + 1), t: 'Galaxy', tc: 'G', m: 8, r: 2, x: 40 + (i % 10) * 95, y: 40 + Math.floor(i / 10) * 100, ra: 10 + i, de: 20 });
  const P = page({ DSO: dso, canvas: { width: 1000, height: 800 } });
  const shown = [];
  P.c.window = { __skyPaintTextLines: lines => shown.push(lines[0]) };
  Object.assign(P.c, {
    view: { zoom: 1, ox: 0, oy: 0, ready: true }, CUSTOM: new Map(),
    on: id => id !== 'lyMask', val: id => ({ mCount: 110, ngcCount: 0, icCount: 0, starMag: 6.5 })[id], col: () => '#ffffff',
  });
  P.run('resetLabels(); drawObjects()');
  assert.equal(shown.length, 60);
  assert.ok(!shown.includes(P.run('preferredLabel(LISTS.M[60], "dso", "messier")')), 'the 61st by score has no label');
  delete P.c.window;
});

// ---- mask curve ----
test('mask curve: flat default, one point, Catmull-Rom within bounds, the lift', () => {
  const P = page();
  const w = 1000, h = 800;
  const flat = P.c.curveFromControls([], w, h);
  assert.deepEqual(flat.map(p => [p.x, p.y]), [[0, 576], [250, 576], [500, 576], [750, 576], [1000, 576]]);
  const one = P.c.curveFromControls([{ x: 300, y: 500 }], w, h);
  assert.equal(one.length, 96);
  assert.ok(one.every(p => p.y === 500) && one[95].x === 1000);
  const wild = P.c.curveFromControls([{ x: 100, y: 0 }, { x: 200, y: 800 }, { x: 300, y: -100 }, { x: 400, y: 900 }, { x: 900, y: 10 }], w, h);
  assert.equal(wild.length, 96);
  assert.ok(wild.every(p => p.y >= -0.05 * h - 1e-9 && p.y <= 1.08 * h + 1e-9));
  assert.ok(wild.some(p => p.y === -0.05 * h) && wild.some(p => p.y === 1.08 * h), 'the clamp is reached');
  // The curve passes through its control points.
  const pts = [{ x: 0, y: 600 }, { x: 500, y: 500 }, { x: 1000, y: 650 }];
  const c = P.c.curveFromControls(pts, w, h);
  assert.ok(Math.abs(P.c.curveYAt(c, 500, h) - 500) < 3);
  assert.equal(P.c.curveYAt([], 10, h), 0.68 * h);
  // The lift moves the horizon by its percentage of the height.
  Object.assign(P.c, { META: { w, h }, val: id => (id === 'maskLift' ? 30 : 0), bgImage: null, view: { ready: false } });
  P.run('MASK.controls = [{x:0,y:600},{x:500,y:500},{x:1000,y:650}]; rebuildCurve()');
  const lifted = P.c.horizonYAt(250);
  P.c.val = id => (id === 'maskLift' ? -30 : 0);
  assert.ok(Math.abs(lifted - P.c.horizonYAt(250) - 0.6 * h) < 1e-9);
});

test('horizon detection: a textured bright band, a bright top band, a starless sky', () => {
  const P = page();
  const W = 260, H = 174, w = 3000, h = 2000;
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const picture = (edge, stars) => {
    const px = new Uint8ClampedArray(W * H * 4);
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      let v = 28 + 4 * rnd();
      if (y >= edge(x)) v = 90 + 80 * rnd();
      else if (stars && rnd() < 0.003) v = 230;
      px[i] = v; px[i + 1] = v * 0.95; px[i + 2] = v * 0.85; px[i + 3] = 255;
    }
    return px;
  };
  // Band from 70 % of the height: the median is below 0.62 h, so it is raised by 0.14 h.
  const band = P.c.detectHorizon(picture(() => Math.round(0.70 * H), true), W, H, w, h);
  for (const p of band) assert.ok(Math.abs(p.y - (0.70 - 0.14) * h) < 0.05 * h, `band horizon ${p.y / h}`);
  // Band from 40 %: raised by 0.32 h.
  const high = P.c.detectHorizon(picture(() => Math.round(0.40 * H), true), W, H, w, h);
  for (const p of high) assert.ok(Math.abs(p.y - (0.40 - 0.32) * h) < 0.05 * h, `high band horizon ${p.y / h}`);
  // A sky without foreground: too few transitions, the horizon goes below the frame.
  const sky = P.c.detectHorizon(picture(() => H + 10, false), W, H, w, h);
  assert.ok(sky.every(p => p.y > h), JSON.stringify(sky.map(p => p.y)));
});
