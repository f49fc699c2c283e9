// ---- the page: controls, themes, view, mouse, picture adjustments, export ----

const canvas = document.getElementById('sky');
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const view = { zoom: 1, ox: 0, oy: 0, ready: false, drag: null, fitted: false };
let bgImage = null;
let exporting = false;

function on(id) { const e = document.getElementById(id); return !!(e && e.checked); }
function val(id, dflt) {
  const e = document.getElementById(id);
  if (!e) return dflt;
  if (e.tagName === 'SELECT') return e.value;
  const v = parseFloat(e.value);
  return isFinite(v) ? v : dflt;
}
function col(id) { const e = document.getElementById(id); return e ? e.value : '#ffffff'; }
function setChecked(id, v) { const e = document.getElementById(id); if (e) e.checked = !!v; }

// ---- themes ----
const THEME_NAMES = ['atlas', 'nebula', 'observatory', 'cartography', 'deep', 'vintage', 'print'];
const THEME_LABELS = ['Atlas color', 'Nebula bright', 'Observatory', 'Cartography', 'Deep field', 'Vintage atlas', 'Print clean'];
const THEME_TABLE = {
  fontFamily: ['system', 'system', 'serif', 'mono', 'system', 'serif', 'system'],
  fontScale: [1, 1.05, 1.08, 0.95, 0.9, 1.18, 0.95],
  colorMode: ['type', 'type', 'type', 'catalog', 'type', 'catalog', 'type'],
  colCatalog: ['#ffe06b', '#fff4a8', '#f6df93', '#ffd76a', '#d7c065', '#f0d287', '#f3d85a'],
  colNamed: ['#f8f1c2', '#ffffff', '#fff6d7', '#fff1b8', '#f4ecd2', '#fff1c2', '#ffffff'],
  colMessier: ['#51a7ff', '#63e6be', '#9bd7ff', '#19d1ff', '#6ba6ff', '#7ab6d6', '#4ea3ff'],
  colNgc: ['#7bdcff', '#7aa7ff', '#7ec7d9', '#79e5ff', '#5ec8ff', '#a5c8cf', '#70c8ff'],
  colIc: ['#d6a5ff', '#ff88d4', '#c6a5ff', '#ff9cff', '#c490ff', '#c0a6d9', '#b797ff'],
  colGalaxy: ['#8ec5ff', '#7fb7ff', '#a6c6e7', '#8fc7ff', '#7fb6ff', '#a7bdcf', '#7ba9d8'],
  colEmission: ['#ff5f9e', '#ff4d7e', '#ff6d96', '#ff4b83', '#ff4a75', '#d98191', '#f06292'],
  colReflection: ['#68c7ff', '#52d5ff', '#80cfff', '#54d8ff', '#63bfff', '#8fc0d6', '#5db5e8'],
  colPlanetary: ['#69f0c4', '#4dffca', '#7ce7c7', '#4ff0b6', '#6af0c0', '#88c4a8', '#53c7a7'],
  colSnr: ['#ff7a4f', '#ff9b54', '#ff9869', '#ff7f45', '#ff7b42', '#d99066', '#e87945'],
  colDark: ['#b59cff', '#c59bff', '#b69be8', '#a889ff', '#9a7bd9', '#a88ec8', '#9575cd'],
  colOpen: ['#f7ea78', '#fff085', '#f5e37a', '#fff27e', '#ebd868', '#ebd478', '#f0dc66'],
  colGlobular: ['#f09b36', '#ffa940', '#e8993a', '#ff9f38', '#e28c30', '#d99044', '#e08c2e'],
  colGrid: ['#50dcae', '#36e3b4', '#5ed1b6', '#00d6b0', '#3ec49f', '#a7c9b9', '#7dd8c4'],
  colConstLines: ['#b8d4f5', '#d0e4ff', '#c8daf0', '#b8d4f5', '#9bb7d8', '#dfd4b8', '#b8d4f5'],
  colConstBounds: ['#a89b86', '#a89b86', '#a89b86', '#8c9bae', '#83909c', '#a8987d', '#a8b8ce'],
  colConstNames: ['#c6d5eb', '#e4efff', '#dce8f8', '#d8e8fa', '#bcc8d4', '#ebe0c6', '#dde6f2'],
  colAsterism: ['#ffd36e', '#fff07a', '#f1c66b', '#ffc84d', '#d9b961', '#d9b96f', '#e8d36d'],
  colGC: ['#ff5f7c', '#ff4f7e', '#ff6175', '#ff3e68', '#ff5574', '#d66c7f', '#ef6f8f'],
  colOther: ['#d9e3f2', '#e7eefc', '#d9e3f2', '#e5edf7', '#bdcadb', '#e4d8c6', '#dde6f2'],
  colMask: ['#49d3ff', '#61f0ff', '#58d9f6', '#00d0ff', '#53d4ff', '#79bed0', '#7dd8c4'],
  colMeta: ['#f6f8ff', '#ffffff', '#fff4d8', '#f8fbff', '#e8eef8', '#fff0ce', '#f2f2f2'],
  colSensors: ['#79e6ff', '#68f0ff', '#9eeaff', '#67f4ff', '#79e6ff', '#c6ecf2', '#b8f3ff'],
  colPanel: ['#020812', '#090614', '#050b16', '#030913', '#02060d', '#090705', '#050505'],
};
const SWATCHES = ['colCatalog', 'colNamed', 'colMessier', 'colNgc', 'colIc', 'colGalaxy', 'colEmission', 'colReflection',
  'colPlanetary', 'colSnr', 'colDark', 'colOpen', 'colGlobular', 'colGrid', 'colConstLines', 'colConstBounds',
  'colConstNames', 'colAsterism', 'colGC', 'colOther', 'colMask'];
const SWATCH_LABELS = {
  colCatalog: 'Catalog stars', colNamed: 'Named stars', colMessier: 'Messier', colNgc: 'NGC', colIc: 'IC',
  colGalaxy: 'Galaxies', colEmission: 'Emission', colReflection: 'Reflection', colPlanetary: 'Planetary', colSnr: 'SNR',
  colDark: 'Dark', colOpen: 'Open clusters', colGlobular: 'Globulars', colGrid: 'Grid', colConstLines: 'Const. lines',
  colConstBounds: 'Const. bounds', colConstNames: 'Const. names', colAsterism: 'Asterisms', colGC: 'Galactic center',
  colOther: 'Other', colMask: 'Mask',
};

function applyTheme(name) {
  let i = THEME_NAMES.indexOf(name);
  if (i < 0) i = 0;
  for (const id in THEME_TABLE) { const e = document.getElementById(id); if (e) e.value = String(THEME_TABLE[id][i]); }
  themeFontScale = THEME_TABLE.fontScale[i];
  applyPanelColours();
}

// ---- the control panel ----
const LAYERS = [
  ['Annotation', [['lyDso', 'Object markers', true], ['lyCatalog', 'Star markers', true], ['lyLab', 'Object labels', true],
    ['lyNamedStars', 'Named stars', true], ['lyCatalogIds', 'Star IDs', false]]],
  ['Analysis', [['lyGrid', 'RA/Dec grid', true], ['lyAst', 'Asterisms', true], ['lyGC', 'Galactic center', true],
    ['lyMeta', 'Metadata', true], ['lySensors', 'Star Census', true], ['lyMask', 'Foreground mask', false]]],
  ['Photometry', [['lyPhot', 'Photometry overlay', true], ['lyPhotRings', 'Aperture rings', true], ['photAdvanced', 'Advanced details', false]]],
];
const TYPES = [['tyGalaxy', 'Galaxies'], ['tyOpen', 'Open clusters'], ['tyGlobular', 'Globular clusters'], ['tyEmission', 'Emission nebulae'],
  ['tyReflection', 'Reflection nebulae'], ['tyPlanetary', 'Planetary nebulae'], ['tySnr', 'Supernova remnants'], ['tyDark', 'Dark nebulae'], ['tyOther', 'Other']];

function mk(tag, attrs, kids) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) {
    if (k === 'text') e.textContent = attrs[k];
    else if (k === 'cls') e.className = attrs[k];
    else e.setAttribute(k, attrs[k]);
  }
  for (const c of kids || []) e.appendChild(c);
  return e;
}
function check(id, text, checked) {
  const i = mk('input', { type: 'checkbox', id });
  i.checked = checked;
  return mk('label', { cls: 'row check' }, [i, document.createTextNode(' ' + text)]);
}
function slider(id, text, min, max, step, value) {
  return mk('label', { cls: 'row slider' }, [mk('span', { text }),
    mk('input', { type: 'range', id, min, max, step, value }), mk('output', { id: id + 'Val' })]);
}
function select(id, text, options, value) {
  const s = mk('select', { id });
  for (const [v, t] of options) { const o = mk('option', { value: v, text: t }); if (v === value) o.selected = true; s.appendChild(o); }
  return mk('label', { cls: 'row select' }, [mk('span', { text }), s]);
}
function button(id, text) { return mk('button', { id, type: 'button', text }); }
function colour(id, text) { return mk('label', { cls: 'swatch' }, [mk('input', { type: 'color', id }), mk('span', { text })]); }
function group(title, open, kids) {
  const head = mk('div', { cls: 'groupHead', tabindex: '0', role: 'button', text: title });
  const body = mk('div', { cls: 'groupBody' }, kids);
  const g = mk('section', { cls: 'group' + (open ? '' : ' folded') }, [head, body]);
  const toggle = () => g.classList.toggle('folded');
  head.addEventListener('click', toggle);
  head.addEventListener('keydown', e => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
  return g;
}

function buildControls() {
  const body = document.getElementById('legendBody');
  const cards = mk('div', { cls: 'cards' });
  const blocks = [];
  for (const [title, layers] of LAYERS) {
    const block = mk('section', { cls: 'feature', id: 'feature' + title }, [mk('h3', { text: title })].concat(layers.map(l => check(...l))));
    if (title === 'Photometry') block.appendChild(mk('pre', { id: 'photSummary', cls: 'summary' }));
    blocks.push(block);
    const card = mk('div', { cls: 'card', id: 'card' + title, tabindex: '0' }, [mk('b', { text: title }), mk('small', { id: 'card' + title + 'Text' })]);
    card.addEventListener('click', () => {
      block.scrollIntoView({ block: 'nearest' });
      block.classList.add('outlined');
      setTimeout(() => block.classList.remove('outlined'), 700);
    });
    cards.appendChild(card);
  }
  body.appendChild(cards);
  blocks.forEach(b => body.appendChild(b));
  body.appendChild(group('Appearance', false, [
    select('themePreset', 'Theme', THEME_NAMES.map((n, i) => [n, THEME_LABELS[i]]), 'atlas'),
    select('colorMode', 'Color by', [['type', 'Type'], ['catalog', 'Catalog']], 'type'),
    select('fontFamily', 'Font', [['system', 'System'], ['serif', 'Serif'], ['mono', 'Mono'], ['condensed', 'Condensed']], 'system'),
    slider('fontScale', 'Label size', 0.7, 1.8, 0.05, 1),
    mk('div', { cls: 'swatches' }, SWATCHES.map(id => colour(id, SWATCH_LABELS[id]))),
  ]));
  body.appendChild(group('Image', true, [
    slider('shadows', 'Shadows', -100, 100, 1, 0), slider('highlights', 'Highlights', -100, 100, 1, 0),
    slider('bright', 'Brightness', -80, 120, 1, 0), slider('contrast', 'Contrast', -80, 120, 1, 0),
    slider('sat', 'Saturation', -100, 160, 1, 0), check('neutralBg', 'Neutralize BG', false),
  ]));
  body.appendChild(group('Landscape Mask', true, [
    check('maskShow', 'Show protected foreground', false), check('maskEdit', 'Edit horizon curve', false),
    check('maskDraw', 'Draw horizon points', false), slider('maskFeather', 'Feather', 0, 24, 1, 8),
    slider('maskLift', 'Lift', -30, 30, 1, 0),
    mk('div', { cls: 'buttons' }, [button('maskAuto', 'Auto Mask'), button('maskUndo', 'Undo Point'),
      button('maskFlat', 'Flat Mask'), button('maskSpline', 'Spline Points')]),
  ]));
  body.appendChild(group('Catalog Density', true, [
    slider('starMag', 'Stars mag', 1, 18, 0.5, 6.5), slider('mCount', 'Messier', 0, 110, 1, 30),
    slider('ngcCount', 'NGC', 0, 3000, 1, 40), slider('icCount', 'IC', 0, 2000, 1, 20),
  ]));
  body.appendChild(group('Included Labels', true, [select('labelStyle', 'Object names',
    [['messier', 'Messier first'], ['common', 'Common names'], ['ngc', 'NGC / IC'], ['both', 'All catalog IDs']], 'messier')]));
  body.appendChild(group('Object Types', false, TYPES.map(([id, t]) => check(id, t, true))));
  body.appendChild(group('Info Overlays', false, [
    mk('div', { cls: 'swatches' }, [colour('colMeta', 'Metadata'), colour('colSensors', 'Census'), colour('colPanel', 'Panel')]),
    mk('div', { cls: 'buttons' }, [button('resetMeta', 'Reset Metadata'), button('resetCensus', 'Reset Census')]),
  ]));
  body.appendChild(group('Customization', false, [
    check('editLabels', 'Click adds label', false),
    mk('div', { cls: 'buttons' }, [button('toggleStars', 'Hide Stars'), button('toggleObjects', 'Hide Objects'),
      button('toggleAll', 'Show All'), button('resetLabels', 'Reset Labels')]),
  ]));
  body.appendChild(mk('div', { cls: 'buttons main' }, [button('fitView', 'Fit View'), button('exportJpeg', 'Export JPEG'), button('exportTiff', 'Export TIFF')]));
  body.appendChild(mk('div', { id: 'counts', cls: 'counts' }));
}

const MAIN_LAYERS = ['lyDso', 'lyCatalog', 'lyGrid', 'lyAst', 'lyGC', 'lyMeta', 'lySensors', 'lyPhot'];

function wireControls() {
  const legend = document.getElementById('legend');
  for (const e of legend.querySelectorAll('input, select')) {
    const id = e.id;
    if (!id) continue;
    const handler = () => {
      if (id === 'themePreset') { applyTheme(e.value); draw(); return; }
      if (id === 'fontScale') themeFontScale = null;
      if (id === 'labelStyle') { const m = document.getElementById('labelMode'); if (m) m.value = e.value; }
      if (id === 'maskEdit' && e.checked) setChecked('maskDraw', false);
      if (id === 'maskDraw' && e.checked) { setChecked('maskEdit', false); startManualMask(); }
      if (id === 'lyMeta' || id === 'lySensors' || id === 'colMeta' || id === 'colSensors' || id === 'colPanel') applyPanelColours();
      if (id === 'photAdvanced' || id === 'lyPhot' || id === 'lyPhotRings') { refreshDetails(); return; }
      draw();
    };
    e.addEventListener('input', handler);
    e.addEventListener('change', handler);
  }
  const btn = (id, f) => document.getElementById(id).addEventListener('click', f);
  btn('maskAuto', () => autoMask(true));
  btn('maskUndo', undoMaskPoint);
  btn('maskFlat', flatMask);
  btn('maskSpline', simplifyMaskControls);
  btn('resetMeta', () => { PANEL_EDITED.meta = false; document.getElementById('metaText').value = metadataText(); });
  btn('resetCensus', () => { PANEL_EDITED.census = false; draw(); });
  btn('toggleStars', () => { setChecked('lyCatalog', !on('lyCatalog')); draw(); });
  btn('toggleObjects', () => { setChecked('lyDso', !on('lyDso')); draw(); });
  btn('toggleAll', () => {
    const all = MAIN_LAYERS.every(on);
    MAIN_LAYERS.forEach(id => setChecked(id, !all));
    applyPanelColours();
    draw();
  });
  btn('resetLabels', resetAllLabels);
  btn('fitView', () => { fit(); draw(); });
  btn('exportJpeg', () => exportView('jpeg'));
  btn('exportTiff', () => exportView('tiff'));
  btn('labelAdd', addLabel);
  btn('labelHide', hideLabel);
  btn('labelReset', resetLabel);
  document.getElementById('labelMode').addEventListener('change', rebuildLabelText);
  document.getElementById('metaText').addEventListener('input', () => { PANEL_EDITED.meta = true; });
  document.getElementById('censusText').addEventListener('input', () => { PANEL_EDITED.census = true; });
  for (const p of document.querySelectorAll('.panel')) {
    const c = p.querySelector('.compactBtn');
    if (c) c.addEventListener('click', () => { p.classList.toggle('compact'); c.textContent = p.classList.contains('compact') ? '+' : '−'; });
  }
  document.getElementById('detailsClose').addEventListener('click', () => { document.getElementById('details').hidden = true; });
}

function applyPanelColours() {
  const meta = document.getElementById('metaPanel'), census = document.getElementById('censusPanel');
  if (!meta) return;
  meta.hidden = !on('lyMeta');
  census.hidden = !on('lySensors');
  document.getElementById('metaText').style.color = col('colMeta');
  document.getElementById('censusText').style.color = col('colSensors');
  for (const p of [meta, census]) p.style.setProperty('--panel', col('colPanel'));
}

function plus(v) { return (v > 0 ? '+' : '') + Math.round(v); }

function updateControlTexts() {
  const set = (id, t) => { const e = document.getElementById(id + 'Val'); if (e) e.textContent = t; };
  for (const id of ['shadows', 'highlights', 'bright', 'contrast', 'sat']) set(id, plus(val(id, 0)));
  set('starMag', val('starMag', 6.5).toFixed(1));
  for (const id of ['mCount', 'ngcCount', 'icCount']) set(id, String(Math.round(val(id, 0))));
  set('maskFeather', String(Math.round(val('maskFeather', 0))));
  set('maskLift', plus(val('maskLift', 0)));
  set('fontScale', Math.round(labelFactor() * 100) + '%');
  document.getElementById('toggleStars').textContent = on('lyCatalog') ? 'Hide Stars' : 'Show Stars';
  document.getElementById('toggleObjects').textContent = on('lyDso') ? 'Hide Objects' : 'Show Objects';
  document.getElementById('toggleAll').textContent = MAIN_LAYERS.every(on) ? 'Hide All' : 'Show All';
  const lim = val('starMag', 6.5);
  const cat = on('lyCatalog') ? (Array.isArray(CATALOG) ? CATALOG : []).filter(s => s.v <= lim).length : 0;
  const named = on('lyCatalog') ? LISTS.star.filter(o => o.m >= 0 && o.m <= lim).length : 0;
  const objs = on('lyDso') ? shownObjects().length : 0;
  let counts = thousands(cat) + ' Catalog stars · ' + thousands(named) + ' named stars · ' + thousands(objs) + ' objects';
  if (photValid()) counts += ' · ' + num(PHOT.cal, 0) + ' phot comps';
  const idsNote = starIdsNote(CATALOG, on('lyCatalogIds'));
  if (idsNote) counts += ' · ' + idsNote;
  document.getElementById('counts').textContent = counts;
  document.getElementById('cardAnnotationText').textContent = objs + ' objects';
  document.getElementById('cardAnalysisText').textContent = String(META.proj || 'tan').toUpperCase() + ' solved';
  const pc = document.getElementById('cardPhotometry');
  pc.classList.toggle('ready', photValid());
  pc.classList.toggle('warn', !photValid());
  document.getElementById('cardPhotometryText').textContent = photValid() ? num(PHOT.cal, 0) + ' comps' : 'no calibration';
  document.getElementById('photSummary').textContent = photSummaryText();
  refreshPanels(cat);
}

// ---- view ----
// The canvas fills the window; the picture is fitted into the free area that
// the docked panels and the status bar leave (the whole window when that area
// is too small to be useful).
function fit() {
  canvas.width = Math.max(1, window.innerWidth);
  canvas.height = Math.max(1, window.innerHeight);
  const a = freeArea();
  const z = Math.min(a.w / META.w, a.h / META.h);
  view.zoom = z > 0 && isFinite(z) ? z : 1;
  view.ox = a.x + (a.w - META.w * view.zoom) / 2 + 0.5 * view.zoom;
  view.oy = a.y + (a.h - META.h * view.zoom) / 2 + 0.5 * view.zoom;
  view.fitted = true;
}

function writeZoomText() {
  document.getElementById('statusZoom').textContent = 'zoom ' + Math.round(view.zoom * 100) + '% · ' +
    String(META.proj || 'tan').toUpperCase() + ' · scale ' + num(META.scale, 0).toFixed(2) + '″/px (axis)';
}

// ---- picture adjustments ----
function paintBackground() {
  const [x, y, w, h] = pictureRect();
  ctx.imageSmoothingEnabled = view.zoom < 1;
  ctx.drawImage(bgImage, 0, 0, bgImage.naturalWidth || META.jw, bgImage.naturalHeight || META.jh, x, y, w, h);
  const b = Math.max(0.05, 1 + val('bright', 0) / 100), c = Math.max(0.05, 1 + val('contrast', 0) / 100),
    s = Math.max(0, 1 + val('sat', 0) / 100);
  const sh = val('shadows', 0), hi = val('highlights', 0);
  const neutral = on('neutralBg'), tone = Math.abs(sh) >= 0.1 || Math.abs(hi) >= 0.1;
  if (b === 1 && c === 1 && s === 1 && !neutral && !tone) return;
  const x0 = Math.max(0, Math.floor(x)), y0 = Math.max(0, Math.floor(y));
  const x1 = Math.min(canvas.width, Math.ceil(x + w)), y1 = Math.min(canvas.height, Math.ceil(y + h));
  if (x1 <= x0 || y1 <= y0) return;
  let img;
  try { img = ctx.getImageData(x0, y0, x1 - x0, y1 - y0); } catch (e) { return; }
  const d = img.data;
  if (b !== 1 || c !== 1 || s !== 1) filterPixels(d, b, c, s);
  if (neutral) neutralisePixels(d, x1 - x0, y1 - y0);
  if (tone) tonePixels(d, sh, hi);
  try { ctx.putImageData(img, x0, y0); } catch (e) { /* the step is skipped */ }
}

// brightness(b) contrast(c) saturate(s) on 8-bit RGBA pixels, each step clamped.
function filterPixels(d, b, c, s) {
  const cl = v => v < 0 ? 0 : v > 255 ? 255 : v;
  const m = [0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s, 0.213 - 0.213 * s, 0.715 + 0.285 * s,
    0.072 - 0.072 * s, 0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s];
  const lut = new Float32Array(256);
  for (let v = 0; v < 256; v++) lut[v] = cl((cl(v * b) - 127.5) * c + 127.5);
  for (let i = 0; i < d.length; i += 4) {
    const r = lut[d[i]], g = lut[d[i + 1]], bl = lut[d[i + 2]];
    if (s === 1) { d[i] = r; d[i + 1] = g; d[i + 2] = bl; continue; }
    d[i] = cl(m[0] * r + m[1] * g + m[2] * bl);
    d[i + 1] = cl(m[3] * r + m[4] * g + m[5] * bl);
    d[i + 2] = cl(m[6] * r + m[7] * g + m[8] * bl);
  }
}

function neutralisePixels(d, W, H) {
  const k = Math.max(3, Math.floor(Math.sqrt(W * H / 14000)));
  const samples = [];
  for (let y = 0; y < H; y += k) for (let x = 0; x < W; x += k) {
    const i = (y * W + x) * 4, r = d[i], g = d[i + 1], b = d[i + 2], l = (r + g + b) / 3;
    if (l > 6 && l < 175 && Math.max(r, g, b) - Math.min(r, g, b) < 80) samples.push([l, r, g, b]);
  }
  if (samples.length < 80) return;
  samples.sort((a, b) => a[0] - b[0]);
  const i0 = Math.floor(0.12 * samples.length), i1 = Math.max(i0 + 1, Math.floor(0.55 * samples.length));
  const avg = [0, 0, 0];
  for (let i = i0; i < i1; i++) for (let c = 0; c < 3; c++) avg[c] += samples[i][c + 1];
  for (let c = 0; c < 3; c++) avg[c] /= (i1 - i0);
  const target = (avg[0] + avg[1] + avg[2]) / 3;
  const add = avg.map(a => 0.9 * (target - a));
  for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) d[i + c] = Math.max(0, Math.min(255, d[i + c] + add[c]));
}

function tonePixels(d, sh, hi) {
  for (let i = 0; i < d.length; i += 4) {
    const l = (d[i] + d[i + 1] + d[i + 2]) / 765;
    const add = sh * 0.9 * (1 - l) * (1 - l) + hi * 0.9 * l * l;
    d[i] = Math.max(0, Math.min(255, d[i] + add));
    d[i + 1] = Math.max(0, Math.min(255, d[i + 1] + add));
    d[i + 2] = Math.max(0, Math.min(255, d[i + 2] + add));
  }
}

// ---- export ----
function exportBaseName() {
  const t = document.title.replace(/^Sorvenna\s*[—-]?\s*/, '');
  return t.replace(/[^A-Za-z0-9._-]+/g, '_') + '_view';
}

// An uncompressed 8-bit RGB TIFF of RGBA pixels: one strip at offset 140.
function tiffBytes(rgba, w, h) {
  const n = w * h * 3;
  if (n > 4294967295) throw new Error('canvas is too large for a single TIFF strip');
  const buf = new ArrayBuffer(140 + n), v = new DataView(buf), u8 = new Uint8Array(buf);
  v.setUint8(0, 0x49); v.setUint8(1, 0x49); v.setUint16(2, 42, true); v.setUint32(4, 8, true);
  v.setUint16(8, 10, true);
  const entries = [[256, 4, 1, w], [257, 4, 1, h], [258, 3, 3, 134], [259, 3, 1, 1], [262, 3, 1, 2], [273, 4, 1, 140],
    [277, 3, 1, 3], [278, 4, 1, h], [279, 4, 1, n], [284, 3, 1, 1]];
  entries.forEach(([tag, type, count, value], i) => {
    const o = 10 + i * 12;
    v.setUint16(o, tag, true); v.setUint16(o + 2, type, true); v.setUint32(o + 4, count, true);
    if (type === 3 && count === 1) v.setUint16(o + 8, value, true); else v.setUint32(o + 8, value, true);
  });
  v.setUint32(130, 0, true);
  v.setUint16(134, 8, true); v.setUint16(136, 8, true); v.setUint16(138, 8, true);
  for (let i = 0, j = 140; i < rgba.length; i += 4, j += 3) { u8[j] = rgba[i]; u8[j + 1] = rgba[i + 1]; u8[j + 2] = rgba[i + 2]; }
  return u8;
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url; a.download = name; a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1500);
}

function exportView(kind) {
  if (!view.ready) return;
  exporting = true;
  try {
    draw();
    if (kind === 'tiff') {
      try {
        const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
        download(new Blob([tiffBytes(img.data, canvas.width, canvas.height)], { type: 'image/tiff' }), exportBaseName() + '.tiff');
      } catch (e) {
        alert('TIFF export failed: ' + (e && e.message ? e.message : String(e)));
      }
    } else {
      const url = canvas.toDataURL('image/jpeg', 0.94);
      const bin = atob(url.slice(url.indexOf(',') + 1)), bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      download(new Blob([bytes], { type: 'image/jpeg' }), exportBaseName() + '.jpg');
    }
  } finally {
    exporting = false;
    draw();
  }
}

// ---- mouse ----
function canvasPoint(e) { const r = canvas.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; }

function wireMouse() {
  canvas.addEventListener('mousedown', e => {
    const [sx, sy] = canvasPoint(e);
    if (view.ready && beginMaskEdit(sx, sy, e.button)) { view.drag = { mask: true }; return; }
    view.drag = { sx, sy, ox: view.ox, oy: view.oy, moved: false, button: e.button };
  });
  window.addEventListener('mousemove', e => {
    const [sx, sy] = canvasPoint(e);
    const d = view.drag;
    if (d && d.mask) { moveMaskControl(sx, sy); return; }
    if (d) {
      if (Math.hypot(sx - d.sx, sy - d.sy) > 3) d.moved = true;
      if (d.moved) view.fitted = false;
      view.ox = d.ox + sx - d.sx; view.oy = d.oy + sy - d.sy;
      draw();
      return;
    }
    if (e.target !== canvas) return;
    const [x, y] = toPicture(sx, sy);
    if (x >= 0 && y >= 0 && x < META.w && y < META.h) {
      const [ra, de] = pixToSky(x, y);
      document.getElementById('statusPos').textContent = 'RA ' + fmtRA(ra) + '   Dec ' + fmtDec(de) + '   px ' + Math.round(x) + ',' + Math.round(y);
    }
  });
  window.addEventListener('mouseup', e => {
    const d = view.drag;
    view.drag = null;
    if (!d) return;
    if (d.mask) { endMaskEdit(); return; }
    // The secondary button's click is the context-menu event's.
    if (!d.moved && view.ready && d.button !== 2) { const [sx, sy] = canvasPoint(e); click(sx, sy, {}); }
  });
  canvas.addEventListener('contextmenu', e => {
    e.preventDefault();
    if (!view.ready) return;
    const [sx, sy] = canvasPoint(e);
    if (maskEditing() && hitMaskControl(sx, sy)) return;
    click(sx, sy, { advanced: true });
  });
  canvas.addEventListener('dblclick', e => {
    if (!view.ready || !maskEditing()) return;
    const [sx, sy] = canvasPoint(e);
    if (removeMaskControl(hitMaskControl(sx, sy))) draw();
  });
  canvas.addEventListener('wheel', e => {
    e.preventDefault();
    const [sx, sy] = canvasPoint(e);
    const f = Math.exp(-e.deltaY * 0.0015);
    view.ox = sx - (sx - view.ox) * f;
    view.oy = sy - (sy - view.oy) * f;
    view.zoom *= f;
    view.fitted = false;
    draw();
  }, { passive: false });
}

// ---- panel layout ----
// The control panel is docked in a column at the left; the details panel, the
// two information panels and any panel a host adds (a body-level .panel
// without data-float) are stacked in a column at the right, in that order,
// each as tall as its content while the column has room and sharing the
// column's height when it has not. No docked panel covers another, and the
// picture is fitted between the columns, above the status bar. A panel the
// user has dragged is no longer docked: it stays where it was put.
const DOCK = { margin: 14, gap: 8, right: 300 };
let dockSignature = '';

function statusBarHeight() { const s = document.getElementById('status'); return s ? s.offsetHeight : 0; }
function docked(p) { return p && !p.hidden && !p.dataset.placed; }
function rightPanels() {
  const order = ['details', 'metaPanel', 'censusPanel'].map(id => document.getElementById(id)).filter(Boolean);
  for (const p of document.querySelectorAll('body > .panel')) if (p.id !== 'legend' && !p.dataset.float && !order.includes(p)) order.push(p);
  return order.filter(docked);
}
function rightWidth() { return Math.min(DOCK.right, Math.max(200, window.innerWidth * 0.24)); }

// The window area no docked panel and no status bar covers, with a small gap.
function freeArea() {
  const W = window.innerWidth, H = window.innerHeight, g = DOCK.gap;
  let x0 = 0, x1 = W;
  const legend = document.getElementById('legend');
  if (docked(legend)) x0 = DOCK.margin + legend.offsetWidth + g;
  if (rightPanels().length) x1 = W - DOCK.margin - rightWidth() - g;
  const y0 = g, y1 = H - statusBarHeight() - g;
  // A window too small for the columns shows the picture across all of it.
  if (x1 - x0 < 120 || y1 - y0 < 120) return { x: 0, y: 0, w: W, h: H };
  return { x: x0 + g, y: y0, w: x1 - x0 - g, h: y1 - y0 };
}

function layoutPanels() {
  const W = window.innerWidth, H = window.innerHeight, m = DOCK.margin, g = DOCK.gap;
  const bottom = H - statusBarHeight() - m;
  const legend = document.getElementById('legend');
  if (docked(legend)) {
    Object.assign(legend.style, { left: m + 'px', top: m + 'px', right: 'auto', bottom: 'auto' });
    legend.style.maxHeight = Math.max(60, Math.min(0.78 * H, 760, bottom - m)) + 'px';
  }
  const col = rightPanels(), width = rightWidth();
  // Natural heights, then fair shares: the shortest keep theirs, the rest split what is left.
  const natural = col.map(p => { p.style.maxHeight = 'none'; p.style.width = width + 'px'; return p.offsetHeight; });
  let room = Math.max(0, bottom - m - g * Math.max(0, col.length - 1)), left = col.length;
  const height = new Array(col.length);
  for (const i of col.map((_, i) => i).sort((a, b) => natural[a] - natural[b])) {
    height[i] = Math.min(natural[i], room / left);
    room -= height[i];
    left -= 1;
  }
  let y = m;
  col.forEach((p, i) => {
    Object.assign(p.style, { left: (W - m - width) + 'px', top: y + 'px', right: 'auto', bottom: 'auto', maxHeight: Math.floor(height[i]) + 'px' });
    y += Math.floor(height[i]) + g;
  });
  // A view still fitted follows the free area.
  const a = freeArea(), sig = [a.x, a.y, a.w, a.h].map(Math.round).join(',');
  if (sig !== dockSignature) {
    dockSignature = sig;
    if (view.ready && view.fitted) { fit(); draw(); }
  }
}

let layoutPending = false;
function scheduleLayout() {
  if (layoutPending) return;
  layoutPending = true;
  requestAnimationFrame(() => { layoutPending = false; layoutPanels(); });
}

// Panels move by their heads and stay inside the window.
function clampPanel(p) {
  const r = p.getBoundingClientRect();
  const left = Math.max(8, Math.min(window.innerWidth - 80, r.left)), top = Math.max(8, Math.min(window.innerHeight - 60, r.top));
  p.style.left = left + 'px'; p.style.top = top + 'px'; p.style.right = 'auto'; p.style.bottom = 'auto';
}
function wirePanel(p) {
  if (p.dataset.wired) return;
  p.dataset.wired = '1';
  const head = p.querySelector('.head');
  if (head) head.addEventListener('mousedown', e => {
    if (e.target.closest('button, input, select, textarea')) return;
    e.preventDefault();
    const r = p.getBoundingClientRect(), dx = e.clientX - r.left, dy = e.clientY - r.top;
    const move = ev => {
      p.dataset.placed = '1';
      p.style.left = (ev.clientX - dx) + 'px'; p.style.top = (ev.clientY - dy) + 'px'; p.style.right = 'auto'; p.style.bottom = 'auto';
      clampPanel(p);
      scheduleLayout();
    };
    const up = () => { window.removeEventListener('mousemove', move); window.removeEventListener('mouseup', up); };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(scheduleLayout).observe(p);
}
function wirePanels() {
  // Shown, hidden, folded or added panels (a host's too) take their places again.
  const watch = new MutationObserver(records => {
    for (const r of records) for (const n of r.addedNodes || []) if (n.classList && n.classList.contains('panel')) follow(n);
    scheduleLayout();
  });
  const follow = p => { wirePanel(p); watch.observe(p, { attributes: true, attributeFilter: ['hidden', 'class'] }); };
  watch.observe(document.body, { childList: true });
  for (const p of document.querySelectorAll('.panel')) follow(p);
}

// ---- start-up ----
function pageImageName() {
  let name = decodeURIComponent(location.pathname.split('/').pop() || '') || 'preview.html';
  const dot = name.lastIndexOf('.');
  if (dot > 0) name = name.slice(0, dot);
  return name + '.jpg';
}

function start() {
  buildControls();
  applyTheme('atlas');
  wireControls();
  wireMouse();
  wirePanels();
  applyPanelColours();
  document.getElementById('metaText').value = metadataText();
  updateControlTexts();
  layoutPanels();
  window.addEventListener('resize', () => {
    for (const p of document.querySelectorAll('.panel')) if (p.dataset.placed) clampPanel(p);
    layoutPanels();
    if (view.ready) { fit(); draw(); }
  });
  const img = new Image();
  img.onload = () => { bgImage = img; view.ready = true; layoutPanels(); fit(); draw(); };
  img.onerror = () => { document.getElementById('statusPos').textContent = 'The background picture did not load.'; };
  img.src = encodeURIComponent(pageImageName());
}

window.__skyPaintTextLines = paintTextLines;
window.__skyFmtDistLy = fmtDistLy;
start();
