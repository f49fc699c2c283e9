// The solver's report inside brevant's window: the page's export buttons hand
// over to the app's Save as, the online-catalogue ticks become a panel of
// their own, the display settings are kept between pictures, and the app's
// page functions are defined (help, online results, star distances, restored
// label edits and the bake of the annotation layers).
// Runs in the report's global scope after the start-up globals are set.
(function () {
  'use strict';
  if (window.__skyStripUi) return;
  window.__skyStripUi = true;

  const $id = id => document.getElementById(id);
  const post = m => { if (window.__skyHostBridge) window.__skyHostBridge.postMessage(m); };
  const redraw = () => { if (typeof draw === 'function') draw(); };
  const make = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const panel = (id, title) => {
    const p = make('aside', 'panel info');
    p.id = id;
    const head = make('div', 'head');
    head.appendChild(make('b', '', title));
    const close = make('button', 'compactBtn', '×');
    close.type = 'button';
    close.title = 'Close';
    close.addEventListener('click', () => { p.hidden = true; });
    head.appendChild(close);
    const body = make('div', 'body');
    p.appendChild(head);
    p.appendChild(body);
    document.body.appendChild(p);
    return { p, body };
  };

  // ---- the window: the bar has the title, Apply and Save as ----
  const style = make('style');
  style.id = 'skyStripStyle';
  style.textContent = '#legend .head .title{display:none}' +
    '#skyOnlinePanel .body label{display:block;white-space:nowrap}' +
    '#skyHelpPanel{left:50%;top:60px;transform:translateX(-50%);max-width:560px;z-index:20}' +
    '#skyHelpPanel h4{margin:10px 0 2px}#skyHelpPanel p{margin:0 0 4px;line-height:1.35}' +
    '#skyOnlineNote,#skyStarDistance{margin-top:6px;color:#b8b4a8}';
  document.head.appendChild(style);

  // The page's own downloads become the app's Save as.
  const exportButton = (id, format, text) => {
    const old = $id(id);
    if (!old) return;
    const b = old.cloneNode(true);  // without the page's download handler
    b.textContent = text;
    b.title = 'Save the picture with its labels; your document is not changed.';
    old.replaceWith(b);
    b.addEventListener('click', () => post({ cmd: 'saveAs', format }));
  };
  exportButton('exportJpeg', 'jpeg', 'Save JPEG…');
  exportButton('exportTiff', 'tiff', 'Save TIFF…');

  // ---- online catalogues ----
  const ONLINE_NAMES = {
    hecate: 'HECATE galaxies', gcvs: 'GCVS variable stars', glade: 'GLADE+ galaxies', ned: 'NED objects',
    gaia: 'Gaia DR3 stars', simbad: 'SIMBAD objects', apass: 'APASS stars', twomass: '2MASS stars',
    leda: 'LEDA galaxies', arp: 'Arp peculiar galaxies', sharpless: 'Sharpless HII regions', vdb: 'van den Bergh nebulae',
    lbn: 'Lynds bright nebulae', ldn: 'Lynds dark nebulae', barnard: 'Barnard dark nebulae', ocl: 'Open clusters (OCL)',
    ced: 'Cederblad nebulae', m31gc: 'M31 globular clusters', abell_pn: 'Abell planetary nebulae',
    abell_gc: 'Abell galaxy clusters', hickson: 'Hickson compact groups', pk: 'Perek–Kohoutek nebulae',
    rcw: 'RCW HII regions', mwgc: 'Milky Way globulars', hh: 'Herbig–Haro objects', wds: 'Double stars (WDS)',
    qso: 'Quasars',
  };
  const ticks = Object.assign({}, window.__ondrelleOnline || {});
  const online = panel('skyOnlinePanel', '★ Catalogues');
  online.p.classList.add('compact');
  for (const key of Object.keys(ticks)) {
    if (key === 'v' || typeof ticks[key] !== 'boolean') continue;
    const box = make('input');
    box.type = 'checkbox';
    box.id = 'skyOnline_' + key;
    box.checked = ticks[key];
    box.addEventListener('change', () => {
      ticks[key] = box.checked;
      post({ cmd: 'online', online: Object.assign({}, ticks), auto: false });
    });
    const row = make('label');
    row.appendChild(box);
    row.appendChild(document.createTextNode(' ' + (ONLINE_NAMES[key] || key)));
    online.body.appendChild(row);
  }
  const onlineNote = make('div', '', '');
  onlineNote.id = 'skyOnlineNote';
  online.body.appendChild(onlineNote);
  online.p.querySelector('.head').addEventListener('click', e => {
    if (e.target.tagName !== 'BUTTON') online.p.classList.toggle('compact');
  });

  window.__skyOnlineSearching = function () { onlineNote.textContent = 'Searching the ticked ★ catalogues…'; };

  window.__skyOnlineResult = function (result) {
    if (!result || typeof result !== 'object') return;
    const objects = Array.isArray(result.objects) ? result.objects : [];
    const added = typeof window.__skyJoinObjects === 'function' ? window.__skyJoinObjects(objects) : 0;
    const counts = result.counts && typeof result.counts === 'object' ? result.counts : {};
    const parts = Object.keys(counts).filter(k => typeof counts[k] === 'number')
      .map(k => (ONLINE_NAMES[k] || k) + ': ' + counts[k]);
    let text = parts.length ? parts.join(' · ') : 'No online objects in this field.';
    if (added) text += ' (' + added + ' added)';
    if (typeof result.error === 'string' && result.error) text += ' — ' + result.error;
    onlineNote.textContent = text;
    redraw();
    return added;
  };

  // ---- display settings ----
  const LAYER_IDS = ['lyDso', 'lyCatalog', 'lyLab', 'lyNamedStars', 'lyCatalogIds', 'lyGrid', 'lyAst', 'lyGC', 'lyMeta', 'lySensors'];
  const TYPE_IDS = ['tyGalaxy', 'tyOpen', 'tyGlobular', 'tyEmission', 'tyReflection', 'tyPlanetary', 'tySnr', 'tyDark', 'tyOther'];
  const DENSITY_IDS = ['mCount', 'ngcCount', 'icCount'];
  const num = v => typeof v === 'number' && isFinite(v);
  const setValue = (id, v) => { const e = $id(id); if (e && num(v)) e.value = String(v); };
  const setCheck = (id, v) => { const e = $id(id); if (e && typeof v === 'boolean') e.checked = v; };
  const obj = v => v && typeof v === 'object' && !Array.isArray(v) ? v : {};

  function applySettings() {
    const mag = obj(window.__ondrelleMag), magUser = obj(window.__ondrelleMagUser);
    if (magUser.starMag === true) setValue('starMag', mag.starMag);
    const density = obj(window.__ondrelleDensity);
    for (const id of DENSITY_IDS) setValue(id, density[id]);
    if (typeof density.labelStyle === 'string' && $id('labelStyle')) $id('labelStyle').value = density.labelStyle;
    const ours = obj(window.__ondrelleOurs);
    for (const id of LAYER_IDS) setCheck(id, ours[id]);
    const catUser = obj(window.__ondrelleCatUser);
    for (const id of TYPE_IDS) setCheck(id, catUser[id]);
  }
  let magTouched = obj(window.__ondrelleMagUser).starMag === true;
  function settings() {
    const ours = {}, types = {}, density = {};
    for (const id of LAYER_IDS) if ($id(id)) ours[id] = $id(id).checked;
    for (const id of TYPE_IDS) if ($id(id)) types[id] = $id(id).checked;
    for (const id of DENSITY_IDS) if ($id(id)) density[id] = parseFloat($id(id).value);
    if ($id('labelStyle')) density.labelStyle = $id('labelStyle').value;
    return {
      cmd: 'catalogUI',
      mag: { starMag: $id('starMag') ? parseFloat($id('starMag').value) : null },
      ours, magUser: { starMag: magTouched }, catUser: types, density,
    };
  }
  let settingsTimer = null;
  const keepSettings = id => {
    if (id === 'starMag') magTouched = true;
    clearTimeout(settingsTimer);
    settingsTimer = setTimeout(() => post(settings()), 400);
  };
  for (const id of LAYER_IDS.concat(TYPE_IDS, DENSITY_IDS, ['starMag', 'labelStyle'])) {
    const e = $id(id);
    if (e) e.addEventListener('change', () => keepSettings(id));
  }
  window.__skySettingsMessage = settings;
  applySettings();
  if (typeof updateControlTexts === 'function') { try { updateControlTexts(); } catch (e) { /* before the page is ready */ } }
  redraw();

  // ---- help ----
  const HELP = [
    ['Editing labels', 'Click an object or a star to see its details. Type a new name in the box and press Add Label, ' +
      'or Hide Label to leave it out. Tick “Click adds label” under Customization to label by clicking.'],
    ['Name modes', 'Object names follow “Included Labels”: Messier first, common names, NGC / IC numbers or all catalogue IDs.'],
    ['Catalogues', 'The ★ Catalogues panel ticks the catalogues searched online after the solve; the results join the ' +
      'picture when they arrive. Catalog Density sets how many Messier, NGC and IC objects and how faint a star is shown.'],
    ['Label size', 'Appearance sets the theme, the font and the label size; templates keep a look for later pictures.'],
    ['Apply', 'Apply puts the labels on your picture as a new layer, with each shown group as its own layer, and closes this window.'],
    ['Save as', 'Save as… writes the picture with its labels as a JPEG, TIFF or PNG file; your document is not changed.'],
    ['Time series', 'A time series annotates each frame on its own; the last solved frame is shown here.'],
  ];
  let help = null;
  window.__skyHelp = function () {
    if (!help) {
      help = panel('skyHelpPanel', 'How the Annotations window works');
      help.p.dataset.float = '1';  // a note over the page, not one of its docked panels
      for (const [t, p] of HELP) { help.body.appendChild(make('h4', '', t)); help.body.appendChild(make('p', '', p)); }
      help.p.hidden = false;
      return true;
    }
    help.p.hidden = !help.p.hidden;
    return !help.p.hidden;
  };

  // ---- star look-up ----
  let lookupId = null;
  if (typeof click === 'function' && !window.__skyPageClick) {
    window.__skyPageClick = click;
    click = function (sx, sy, opts) {
      window.__skyPageClick(sx, sy, opts);
      if (typeof SEL === 'undefined' || !SEL || SEL.kind !== 'catalog') return;
      const o = SEL.o;
      if (typeof o.ra !== 'number' || typeof o.de !== 'number') return;
      lookupId = objId(o, 'catalog');
      showDistance('Looking up the star’s distance…');
      post({ cmd: 'starLookup', id: lookupId, ra: o.ra, dec: o.de });
    };
  }
  function showDistance(text) {
    const details = $id('details');
    if (!details) return;
    let line = $id('skyStarDistance');
    if (!line) {
      line = make('div', 'note');
      line.id = 'skyStarDistance';
      const body = details.querySelector('.body');
      (body || details).appendChild(line);
    }
    line.textContent = text;
  }
  window.__skyStarDistanceResult = function (id, result) {
    if (lookupId !== null && id !== lookupId) return false;
    const r = result && typeof result === 'object' ? result : { ok: false };
    if (r.ok !== true) { showDistance('No online data for this star.'); return true; }
    const parts = [];
    if (num(r.distance_ly)) parts.push('Distance ' + Math.round(r.distance_ly).toLocaleString('en-US') + ' ly');
    if (num(r.plx_mas)) parts.push('parallax ' + r.plx_mas.toFixed(3) + ' mas');
    if (num(r.mag)) parts.push('mag ' + r.mag.toFixed(2));
    showDistance(parts.length ? parts.join(' · ') : 'No online data for this star.');
    return true;
  };

  // ---- label edits ----
  // The user's labels as the app keeps them with the picture.
  function currentEdits() {
    const labels = [];
    for (const [id, c] of CUSTOM) {
      const e = { id, shown: !!c.shown, text: String(c.text || '') };
      const ref = CUSTOM_OBJ.get(id);
      if (ref && ref.kind === 'sky') e.sky = { n: ref.o.n, ra: ref.o.ra, de: ref.o.de, x: ref.o.x, y: ref.o.y };
      if (ref) e.kind = ref.kind;
      labels.push(e);
    }
    return { v: 1, labels };
  }
  window.__skyCurrentEdits = currentEdits;

  // Every object of the page by its identity, for the edits to find theirs.
  function objectIndex() {
    const index = new Map();
    for (const k in LISTS) for (const o of LISTS[k]) index.set(objId(o, 'dso'), { o, kind: 'dso' });
    for (const s of Array.isArray(CATALOG) ? CATALOG : []) index.set(objId(s, 'catalog'), { o: s, kind: 'catalog' });
    if (typeof GALACTIC_CENTER === 'object' && galacticCenterPixel()) index.set(objId(GALACTIC_CENTER, 'gc'), { o: GALACTIC_CENTER, kind: 'gc' });
    return index;
  }

  window.__skyRestoreEdits = function (edits) {
    const list = edits && Array.isArray(edits.labels) ? edits.labels : [];
    if (!list.length) return 0;
    const index = objectIndex();
    let n = 0;
    for (const e of list) {
      if (!e || typeof e.id !== 'string') continue;
      let ref = index.get(e.id);
      if (!ref && e.sky && num(e.sky.ra) && num(e.sky.de)) {
        const p = typeof skyToPix === 'function' ? skyToPix(e.sky.ra, e.sky.de) : null;
        const x = p ? p[0] : e.sky.x, y = p ? p[1] : e.sky.y;
        if (!num(x) || !num(y)) continue;
        ref = { o: { n: String(e.sky.n || 'Sky position'), k: 'sky', t: 'Custom sky annotation', m: -1, r: 0, x, y, ra: e.sky.ra, de: e.sky.de }, kind: 'sky' };
        Object.defineProperty(ref.o, '__id', { value: e.id, enumerable: false, writable: true });
      }
      if (!ref) continue;
      // Earlier labels could carry a catalogue's reason for having no name
      // ("Star unavailable (…)"): such a text gives way to the star's own label.
      const text = String(e.text || '');
      CUSTOM.set(e.id, { shown: !!e.shown, text: /^Star unavailable \(/.test(text) ? '' : text });
      if (e.shown) CUSTOM_OBJ.set(e.id, ref); else CUSTOM_OBJ.delete(e.id);
      n++;
    }
    redraw();
    return n;
  };

  // ---- the bake ----
  // The layer groups this page draws, in the order the host stacks them, and
  // whether each is shown now.
  const customOf = group => {
    for (const [id, c] of CUSTOM) {
      if (!c.shown) continue;
      const ref = CUSTOM_OBJ.get(id);
      if (!ref) continue;
      const star = ref.kind === 'catalog' || ref.kind === 'phot' || ref.o.k === 'star';
      if ((star ? 'stars' : 'objects') === group) return true;
    }
    return false;
  };
  const checked = id => { const e = $id(id); return !!(e && e.checked); };
  const GROUPS = [
    ['grid', 'RA/Dec grid', () => checked('lyGrid')],
    ['constellations', 'Asterisms', () => checked('lyAst')],
    ['objects', 'Deep-sky objects', () => checked('lyDso') || checked('lyGC') || customOf('objects')],
    ['stars', 'Stars', () => checked('lyCatalog') || customOf('stars')],
    ['furniture', 'Info panels', () => checked('lyMeta') || checked('lySensors')],
  ];

  // Draws the annotation at the picture's own size on a transparent canvas,
  // as the window shows the whole picture: laid out at the zoom that fits the
  // picture into the window (at most 1) and scaled up to the picture, so that
  // text, lines and markers keep their size relative to the picture. The
  // information panels go where they cover nothing (the furniture layer puts
  // them where the whole overlay has them).
  // For Apply (true): posts the whole overlay, each shown group as a layer
  // and the label edits, and answers true. For Save as (false): answers the
  // whole overlay as a PNG data URL.
  const fitZoom = () => {
    const a = typeof freeArea === 'function' ? freeArea() : { w: window.innerWidth, h: window.innerHeight };
    const z = Math.min(a.w / META.w, a.h / META.h);
    return z > 0 && isFinite(z) ? Math.min(1, z) : 1;
  };
  // The whole overlay is drawn twice: the first drawing finds the panels'
  // places, the second keeps them and lays the labels out around them, so
  // that no label runs under a panel.
  window.__skyBakeOverlay = function (apply) {
    const saved = { w: canvas.width, h: canvas.height, zoom: view.zoom, ox: view.ox, oy: view.oy, ready: view.ready };
    const W = Math.max(1, Math.round(META.w)), H = Math.max(1, Math.round(META.h));
    const z = fitZoom();
    let panels = null;
    const render = layer => {
      window.__skyBake = { layer, scale: 1 / z, panels };
      canvas.width = W;
      canvas.height = H;
      view.zoom = z;
      view.ox = 0.5 * z;
      view.oy = 0.5 * z;
      view.ready = true;
      draw();
      if (!layer && !panels) panels = LB.panels || [];
      return canvas.toDataURL('image/png');
    };
    try {
      render(null);
      const whole = render(null);
      if (!apply) return whole;
      const layers = [];
      for (const [key, title, shown] of GROUPS) if (shown()) layers.push({ key, title, data: render(key) });
      post({ cmd: 'overlayPng', data: whole, layers, edits: currentEdits() });
      return true;
    } finally {
      window.__skyBake = null;
      canvas.width = saved.w;
      canvas.height = saved.h;
      view.zoom = saved.zoom;
      view.ox = saved.ox;
      view.oy = saved.oy;
      view.ready = saved.ready;
      redraw();
    }
  };
})();
