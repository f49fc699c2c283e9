// The probe both browser engines run inside a report page. It drives the page
// through DOM events and its shared scope, and returns what it measured and
// the checks that failed. Options: {phot: bool, horizon: 'below' | 'band' |
// undefined, bandEdges: the band's edge at 17 columns, fractions of the height, pick: bool, exports: bool}.
async function viewerProbe(opts) {
  opts = opts || {};
  const fail = [], data = {};
  const check = (ok, what) => { if (!ok) fail.push(what); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let i = 0; i < 2400 && !view.ready; i++) await sleep(25);
  if (!view.ready) return { failures: ['the background picture never loaded'], data };
  const W = canvas.width, H = canvas.height, w = META.w, h = META.h;
  data.canvas = [W, H];

  const fire = (target, type, x, y, extra) => target.dispatchEvent(new MouseEvent(type, Object.assign(
    { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: 1, view: window }, extra || {})));
  const clickAt = (x, y) => { fire(canvas, 'mousedown', x, y); fire(window, 'mouseup', x, y, { buttons: 0 }); };
  const contextAt = (x, y) => {
    fire(canvas, 'mousedown', x, y, { button: 2, buttons: 2 });
    fire(canvas, 'contextmenu', x, y, { button: 2, buttons: 2 });
    fire(window, 'mouseup', x, y, { button: 2, buttons: 0 });
  };
  const wheelAt = (x, y, dy) => canvas.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: x, clientY: y, deltaY: dy, deltaMode: 0 }));
  const setControl = (id, v) => {
    const e = document.getElementById(id);
    if (e.type === 'checkbox') e.checked = !!v; else e.value = String(v);
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const press = id => document.getElementById(id).click();
  const defaults = {};
  for (const e of document.querySelectorAll('#legend input, #legend select')) defaults[e.id] = e.type === 'checkbox' ? e.checked : e.value;
  const restore = () => {
    for (const id in defaults) { const e = document.getElementById(id); if (e.type === 'checkbox') e.checked = defaults[id]; else e.value = defaults[id]; }
    applyPanelColours();
    fit(); draw();
  };
  const scr = (x, y) => [x * view.zoom + view.ox, y * view.zoom + view.oy];

  // ---- markers through the host hooks, at the fitted view and after a wheel zoom ----
  const marks = [];
  window.__skyMarker = (o, X, Y) => { marks.push([o, X, Y]); return false; };
  window.__skyStarMarker = (o, X, Y) => { marks.push([o, X, Y]); return false; };
  restore();
  // Fitted into the area the docked panels leave.
  const A = freeArea();
  const z0 = Math.min(A.w / w, A.h / h), left = A.x + (A.w - w * z0) / 2, top = A.y + (A.h - h * z0) / 2;
  let worst = 0;
  for (const [o, X, Y] of marks) worst = Math.max(worst, Math.hypot(X - (left + (o.x + 0.5) * z0), Y - (top + (o.y + 0.5) * z0)));
  data.markers = marks.length;
  data.markerErrorFitted = worst;
  check(marks.length > 0, 'no marker reached the host hooks');
  check(worst <= 0.5, 'markers off their blocks positions at the fitted view by ' + worst);
  const before = marks.map(([o, X, Y]) => [o, X, Y]);
  const px = Math.round(W * 0.43), py = Math.round(H * 0.57), f = Math.exp(300 * 0.0015);
  marks.length = 0;
  wheelAt(px, py, -300);
  worst = 0;
  for (const [o, X, Y] of marks) {
    const b = before.find(m => m[0] === o);
    if (b) worst = Math.max(worst, Math.hypot(X - (px + (b[1] - px) * f), Y - (py + (b[2] - py) * f)));
  }
  data.markerErrorZoomed = worst;
  check(Math.abs(view.zoom / z0 - f) < 1e-9, 'the wheel zoom factor');
  check(worst <= 0.5, 'markers off after the wheel zoom by ' + worst);
  delete window.__skyMarker; delete window.__skyStarMarker;
  restore();

  // ---- the page's projection against the solver's positions ----
  let dsoWorst = 0, catWorst = 0;
  for (const o of DSO) {
    const p = skyToPixWarped(o.ra, o.de), tx = o.wx !== undefined ? o.wx : o.x, ty = o.wy !== undefined ? o.wy : o.y;
    if (p) dsoWorst = Math.max(dsoWorst, Math.hypot(p[0] - tx, p[1] - ty));
  }
  for (const s of CATALOG) {
    const p = skyToPixWarped(s.ra, s.de), tx = s.wx !== undefined ? s.wx : s.x, ty = s.wy !== undefined ? s.wy : s.y;
    if (p) catWorst = Math.max(catWorst, Math.hypot(p[0] - tx, p[1] - ty));
  }
  data.dsoWorstPx = dsoWorst; data.catalogWorstPx = catWorst;
  check(dsoWorst <= 0.15, 'skyToPixWarped against DSO: ' + dsoWorst);
  check(catWorst <= 0.15, 'skyToPixWarped against CATALOG: ' + catWorst);

  // ---- the grid: pixels that change with lyGrid lie on the page's lines ----
  for (const id of ['lyDso', 'lyCatalog', 'lyAst', 'lyGC', 'lyMeta', 'lySensors', 'lyPhot']) setControl(id, false);
  setControl('lyGrid', true);
  const withGrid = ctx.getImageData(0, 0, W, H).data;
  setControl('lyGrid', false);
  const without = ctx.getImageData(0, 0, W, H).data;
  const lines = document.createElement('canvas');
  lines.width = W; lines.height = H;
  const lc = lines.getContext('2d', { willReadFrequently: true });
  lc.strokeStyle = '#fff'; lc.lineWidth = 5;
  {
    const centre = pixToSky(w / 2, h / 2);
    let radius = 0;
    for (let i = 0; i < 48; i++) {
      const t = i / 48, side = i % 4;
      const p = side === 0 ? [t * w, 0] : side === 1 ? [t * w, h - 1] : side === 2 ? [0, t * h] : [w - 1, t * h];
      const s = pixToSky(p[0], p[1]);
      radius = Math.max(radius, sepDeg(centre[0], centre[1], s[0], s[1]));
    }
    const g = gridSteps(centre, radius);
    const trace = fsky => {
      lc.beginPath();
      let prev = null;
      for (let i = 0; i <= 360; i++) {
        const s = fsky(i / 360), p = skyToPixWarped(s[0], s[1]);
        if (!p || p[0] < -1 || p[1] < -1 || p[0] > w + 1 || p[1] > h + 1) { prev = null; continue; }
        const S = scr(p[0], p[1]);
        if (prev && Math.hypot(S[0] - prev[0], S[1] - prev[1]) <= (W + H) / 3) lc.lineTo(S[0], S[1]); else lc.moveTo(S[0], S[1]);
        prev = S;
      }
      lc.stroke();
    };
    for (const d of g.decs) trace(t => [g.ra0 + (g.ra1 - g.ra0) * t, d]);
    for (const a of g.ras) trace(t => [((a % 360) + 360) % 360, g.dec0 + (g.dec1 - g.dec0) * t]);
    data.gridLines = g.decs.length + g.ras.length;
  }
  const lm = lc.getImageData(0, 0, W, H).data;
  let changed = 0, onLine = 0;
  for (let i = 0; i < withGrid.length; i += 4) {
    if (Math.abs(withGrid[i] - without[i]) + Math.abs(withGrid[i + 1] - without[i + 1]) + Math.abs(withGrid[i + 2] - without[i + 2]) > 12) {
      changed++;
      if (lm[i + 3] > 0) onLine++;
    }
  }
  data.gridChanged = changed; data.gridOnLine = changed ? onLine / changed : 0;
  check(changed > 200, 'switching the grid off changed only ' + changed + ' pixels');
  check(data.gridOnLine >= 0.8, 'grid pixels on the page lines: ' + data.gridOnLine);
  restore();

  // ---- Show All / Hide All; a theme ----
  const MAIN = ['lyDso', 'lyCatalog', 'lyGrid', 'lyAst', 'lyGC', 'lyMeta', 'lySensors', 'lyPhot'];
  check(document.getElementById('toggleAll').textContent === 'Hide All', 'with every main layer on the button reads Hide All');
  press('toggleAll');
  check(MAIN.every(id => !on(id)) && document.getElementById('toggleAll').textContent === 'Show All', 'Hide All switches the main layers off');
  check(document.getElementById('metaPanel').hidden && document.getElementById('censusPanel').hidden, 'Hide All hides the information panels');
  press('toggleAll');
  check(MAIN.every(id => on(id)), 'Show All switches them on');
  setControl('bright', 15); setControl('contrast', -10);
  setControl('themePreset', 'vintage');
  check(col('colGrid') === '#a7c9b9' && val('fontFamily') === 'serif' && val('colorMode') === 'catalog' && labelFactor() === 1.18,
    'the vintage theme sets colours, font, label size and colour mode');
  check(val('bright') === 15 && val('contrast') === -10, 'a theme leaves the picture sliders');
  check(document.getElementById('brightVal').textContent === '+15' && document.getElementById('contrastVal').textContent === '-10', 'slider value texts');
  setControl('themePreset', 'no-such-theme');
  check(col('colGrid') === '#50dcae', 'an unknown theme means atlas');
  restore();

  // ---- information panels ----
  const meta = document.getElementById('metaText').value, census = document.getElementById('censusText').value;
  check(meta.includes('Solved RA: ' + fmtRA(META.ra)) && meta.includes('Solved Dec: ' + fmtDec(META.dec)) &&
    meta.includes('Scale: ' + META.scale.toFixed(2) + ' arcsec/px') && meta.endsWith('Projection: ' + META.proj.toUpperCase()), 'metadata panel lines');
  for (const e of INPUT_META) check(meta.includes(e.k + ': ' + e.v), 'metadata line ' + e.k);
  check(census.startsWith('☆ STAR CENSUS\n'), 'census heading');
  check(census.includes('Sky Area:   ') && census.includes('FOV:        ') && census.includes('Gal. Lat:   '), 'census lines');
  if (META.detected >= META.detectCap && META.detectCap === 2000) check(census.includes('Detected:   2.0k+'), 'census detected at the cap');
  data.census = census;
  data.photSummary = document.getElementById('photSummary').textContent;
  if (opts.phot === false) {
    check(data.photSummary.startsWith('Calibration unavailable'), 'no calibration: the summary says so');
    check(document.getElementById('cardPhotometryText').textContent === 'no calibration', 'no calibration: the highlight card');
  } else if (opts.phot) {
    check(data.photSummary.startsWith('Per-image calibration\n'), 'the photometry summary');
  }

  // ---- click picking ----
  if (opts.pick !== false) {
    // Closer in, with the fainter catalogue stars shown.
    setControl('starMag', 12);
    wheelAt(Math.round(W / 2), Math.round(H / 2), -Math.round(Math.log(2.5) / 0.0015));
    const lim = val('starMag');
    const nearOthers = (x, y, self, rpx) => {
      for (const s of CATALOG) if (s !== self && s.v <= 99) { const S = scr(s.x, s.y); if (Math.hypot(S[0] - x, S[1] - y) < rpx) return true; }
      for (const o of DSO) if (o !== self) {
        const S = scr(o.x, o.y), R = Math.max(o.r * view.zoom, 7), d = Math.hypot(S[0] - x, S[1] - y);
        if (Math.abs(d - R) < 26 || (R <= 28 && d < R + 10) || (o.k === 'star' && d < rpx)) return true;
      }
      const g = galacticCenterPixel();
      if (g) { const S = scr(g[0], g[1]); if (Math.hypot(S[0] - x, S[1] - y) < 70) return true; }
      for (const b of LB.boxes) if (x >= b[0] - 2 && x <= b[0] + b[2] + 2 && y >= b[1] - 2 && y <= b[1] + b[3] + 2) return true;
      return false;
    };
    const inView = (x, y) => x > 20 && y > 20 && x < W - 20 && y < H - 40;
    // A catalogue star: left click, then the context menu's full details.
    let star = null;
    for (let tries = 0; tries < 3 && !star; tries++) {
      star = CATALOG.find(s => s.v <= lim && inView(...scr(s.x, s.y)) && !nearOthers(...scr(s.x, s.y), s, 44));
      if (!star) wheelAt(W / 2, H / 2, -460);
    }
    check(!!star, 'an isolated catalogue star to click');
    if (star) {
      const [X, Y] = scr(star.x, star.y);
      clickAt(X + 2, Y - 1);
      check(SEL && SEL.kind === 'catalog' && SEL.o.id === star.id, 'a click picks the catalogue star');
      // A row that carries the catalogue's reason for having no identity is
      // named by its magnitude: the reason is never a name.
      const named = star.n || (/^unavailable/.test(star.id) ? 'Star V ' + star.v.toFixed(2) : 'Star ' + star.id);
      check(!document.getElementById('details').hidden && document.getElementById('detailsName').textContent === named, 'the details panel names it');
      check(!/unavailable/.test(document.getElementById('labelText').value), 'the label editor offers no reason as a name');
      const before = SEL;
      // Outside the picture: nothing changes.
      const [ox, oy] = scr(-40, h / 2);
      if (ox > 5) { clickAt(ox, oy); check(SEL === before, 'a click outside the picture changes nothing'); }
      contextAt(X, Y);
      const heads = Array.from(document.querySelectorAll('#detailsRows th')).map(t => t.textContent);
      check(heads.includes('RA') && heads.includes('Star ID') && heads.includes('Magnitudes'), 'the context menu gives the full details: ' + heads.join(','));
      data.contextRows = heads;
      // Empty sky clears the selection (closer in on a crowded field).
      const findEmpty = () => {
        for (let gy = 0.1; gy < 0.95; gy += 0.04) for (let gx = 0.1; gx < 0.95; gx += 0.04) {
          const ex = Math.round(W * gx), ey = Math.round(H * gy), [qx, qy] = toPicture(ex, ey);
          if (qx > 0 && qy > 0 && qx < w && qy < h && !nearOthers(ex, ey, null, 46) &&
            !(MEAS || []).some(m => { const S = scr(m.x, m.y); return Math.hypot(S[0] - ex, S[1] - ey) < 46; })) return [ex, ey];
        }
        return null;
      };
      let empty = findEmpty();
      for (let k = 0; k < 4 && !empty; k++) { wheelAt(Math.round(W / 2), Math.round(H / 2), -460); empty = findEmpty(); }
      check(!!empty, 'an empty spot of sky');
      if (empty) {
        clickAt(empty[0], empty[1]);
        check(SEL === null, 'a click on empty sky clears the selection: ' + (SEL && SEL.kind + ' ' + SEL.o.n));
      }
    }
    // A measured source, with the catalogue markers off.
    if (opts.phot && Array.isArray(MEAS) && MEAS.length) {
      setControl('lyCatalog', false);
      const tol = Math.max(18, 2 * PHOT.r, 0.35 * PHOT.rout);
      const alone = m => { const S = scr(m.x, m.y); return !DSO.some(o => { const T = scr(o.x, o.y), R = Math.max(o.r * view.zoom, 7), d = Math.hypot(T[0] - S[0], T[1] - S[1]); return Math.abs(d - R) < 26 || (R <= 28 && d < R + 10); }); };
      const free = MEAS.find(m => inView(...scr(m.x, m.y)) && !CATALOG.some(s => Math.hypot(s.x - m.x, s.y - m.y) <= tol * 1.5) &&
        alone(m) && !MEAS.some(n => n !== m && Math.hypot(...[0, 1].map(i => scr(n.x, n.y)[i] - scr(m.x, m.y)[i])) < 44));
      const matched = MEAS.find(m => inView(...scr(m.x, m.y)) && alone(m) && CATALOG.some(s => Math.hypot(s.x - m.x, s.y - m.y) < 2) &&
        !MEAS.some(n => n !== m && Math.hypot(...[0, 1].map(i => scr(n.x, n.y)[i] - scr(m.x, m.y)[i])) < 44));
      const one = free || matched;
      check(!!one, 'a measured source to click');
      if (one) {
        clickAt(...scr(one.x, one.y));
        const ok = SEL && SEL.o.ph && SEL.o.ph.cv === one.cv && (free ? SEL.kind === 'phot' : SEL.kind === 'catalog');
        check(ok, 'a click picks the measured source (' + (free ? 'own' : 'catalogue') + '): ' + (SEL && SEL.kind));
        data.measuredPick = SEL && SEL.kind;
      }
      restore();
      setControl('starMag', 12);
      wheelAt(Math.round(W / 2), Math.round(H / 2), -Math.round(Math.log(2.5) / 0.0015));
    }
    if (opts.phot === false && Array.isArray(MEAS) && MEAS.length) {
      setControl('lyCatalog', false);
      clickAt(...scr(MEAS[0].x, MEAS[0].y));
      check(!SEL || SEL.kind !== 'phot', 'no measured source is picked without a calibration');
      restore();
    }
    // A deep-sky ring, then the label editor.
    setControl('lyCatalog', false);
    setControl('lyPhot', false);
    const insidePicture = (X, Y) => { const [x, y] = toPicture(X, Y); return x >= 0 && y >= 0 && x <= w && y <= h; };
    const ring = DSO.filter(o => o.k === 'M' || o.k === 'NGC' || o.k === 'IC').flatMap(o => {
      const [X, Y] = scr(o.x, o.y), R = Math.max(o.r * view.zoom, 7);
      return [{ o, X: X + R, Y, R }, { o, X: X - R, Y, R }, { o, X, Y: Y - R, R }];
    }).find(c => inView(c.X, c.Y) && insidePicture(c.X, c.Y) && !DSO.some(p => p !== c.o && !aliasGroup(c.o).includes(p) &&
      Math.abs(Math.hypot(...[0, 1].map(i => scr(p.x, p.y)[i] - [c.X, c.Y][i])) - Math.max(p.r * view.zoom, 7)) < 26));
    if (ring) {
      clickAt(ring.X, ring.Y);
      check(SEL && SEL.kind === 'dso' && aliasGroup(ring.o).includes(SEL.o), 'a click on a deep-sky ring picks it: ' + ring.o.n + ' got ' + (SEL && SEL.o.n));
      if (SEL && SEL.kind === 'dso') {
        const id = objId(SEL.o, 'dso');
        document.getElementById('labelText').value = 'Probe label';
        press('labelAdd');
        check(CUSTOM.get(id) && CUSTOM.get(id).shown && CUSTOM.get(id).text === 'Probe label' && LB.ids.has(id), 'Add Label shows the custom label');
        const rowsText = Array.from(document.querySelectorAll('#detailsRows tr')).map(r => r.textContent).join('|');
        check(rowsText.includes('LabelProbe label'), 'the Label row follows: ' + rowsText);
        press('labelHide');
        check(CUSTOM.get(id) && !CUSTOM.get(id).shown && !LB.ids.has(id), 'Hide Label hides it');
        press('labelReset');
        check(!CUSTOM.has(id), 'Reset removes the custom label');
      }
    } else data.noRing = true;
    restore();
  }

  // ---- the landscape mask ----
  if (opts.horizon) {
    setControl('lyMask', true);
    press('maskAuto');
    const ys = [];
    for (let i = 0; i <= 16; i++) ys.push(horizonYAt(w * i / 16));
    data.horizon = ys.map(y => y / h);
    if (opts.horizon === 'below') check(ys.every(y => y > h), 'a sky-only picture puts the horizon below the frame: ' + data.horizon.map(v => v.toFixed(2)));
    else {
      // Where the detection puts it: the band's edge raised by 0.32 h or 0.14 h, never above the top.
      const edges = opts.bandEdges, median = edges.slice().sort((a, b) => a - b)[8], raise = median < 0.62 ? 0.32 : 0.14;
      const want = edges.map(e => Math.max(e - raise, 0));
      const off = Math.max(...data.horizon.map((v, i) => Math.abs(v - want[i])));
      data.horizonOff = off;
      check(off <= 0.05, 'Auto Mask horizon within 5 % of the band edge less its raise: off by ' + off.toFixed(3));
      setControl('maskLift', 30);
      const up = horizonYAt(w / 2);
      setControl('maskLift', -30);
      const down = horizonYAt(w / 2);
      check(Math.abs(up - down - 0.6 * h) < 1e-6, 'a lift of ±30 moves the horizon by 30 % of the height');
    }
    setControl('maskLift', 0);
    setControl('lyMask', false);
    restore();
  }

  // ---- exports ----
  if (opts.exports !== false) {
    restore();
    press('exportJpeg');
    await sleep(600);   // one export at a time, as a user presses them
    press('exportTiff');
    data.exportBase = exportBaseName();
  }
  SEL = null;
  document.getElementById('details').hidden = true;
  restore();
  return { failures: fail, data };
}
