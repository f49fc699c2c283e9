// ---- camera model: pixel to sky and back, with the residual warp ----
// Built once from MODEL. Pixel coordinates are the solver's: 0-based, y down,
// the centre of the first pixel at (0, 0).

const D2R = Math.PI / 180, R2D = 180 / Math.PI;

function vecOf(raDeg, decDeg) {
  const a = raDeg * D2R, d = decDeg * D2R;
  return [Math.cos(d) * Math.cos(a), Math.cos(d) * Math.sin(a), Math.sin(d)];
}
function dot3(a, b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
function radecOf(v) {
  const l = Math.sqrt(dot3(v, v));
  if (!(l > 0)) return [0, 0];
  let ra = Math.atan2(v[1], v[0]) * R2D;
  if (ra < 0) ra += 360;
  if (ra >= 360) ra -= 360;
  return [ra, Math.asin(Math.max(-1, Math.min(1, v[2] / l))) * R2D];
}
function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
function vec3(v, d) { return Array.isArray(v) && v.length >= 3 ? [num(v[0], 0), num(v[1], 0), num(v[2], 0)] : d; }
function table(t, n) {
  // SIP table [p][q], missing entries 0.
  const out = [];
  for (let p = 0; p <= n; p++) {
    const row = [];
    for (let q = 0; q <= n; q++) row.push(num(t && t[p] && t[p][q], 0));
    out.push(row);
  }
  return out;
}

function buildModel(m) {
  m = m || {};
  const crpix = Array.isArray(m.crpix) ? [num(m.crpix[0], 0), num(m.crpix[1], 0)] : [0, 0];
  let model;
  if (m.kind === 'tan' || m.kind === undefined) {
    const a = num(m.crval && m.crval[0], 0), d = num(m.crval && m.crval[1], 0);
    const cd = Array.isArray(m.cd) ? m.cd.map(v => num(v, 0)) : [1, 0, 0, 1];
    const det = cd[0] * cd[3] - cd[1] * cd[2];
    model = {
      kind: 'tan', crpix,
      c: [Math.cos(d) * Math.cos(a), Math.cos(d) * Math.sin(a), Math.sin(d)],
      e: [-Math.sin(a), Math.cos(a), 0],
      n: [-Math.sin(d) * Math.cos(a), -Math.sin(d) * Math.sin(a), Math.cos(d)],
      cd, icd: [cd[3] / det, -cd[1] / det, -cd[2] / det, cd[0] / det],
      k: Array.isArray(m.k) ? [num(m.k[0], 0), num(m.k[1], 0), num(m.k[2], 0)] : [0, 0, 0],
      rmax: num(m.rmax, 1) || 1, sip: null,
    };
    if (m.sip && typeof m.sip === 'object') {
      const o = Math.max(0, Math.floor(num(m.sip.order, 0)));
      model.sip = { order: o, a: table(m.sip.a, o), b: table(m.sip.b, o), ap: table(m.sip.ap, o), bp: table(m.sip.bp, o) };
    }
  } else if (m.kind === 'cylinder') {
    model = {
      kind: 'cylinder', crpix, pole: vec3(m.pole, [0, 0, 1]), north: vec3(m.n, [1, 0, 0]), east: vec3(m.e, [0, 1, 0]),
      s_az: num(m.s_az, 1), s_alt: num(m.s_alt, 1), c3: num(m.c3, 0), c5: num(m.c5, 0),
      az_min: num(m.az_min, -Math.PI), az_max: num(m.az_max, Math.PI),
      alt_min: num(m.alt_min, -Math.PI / 2), alt_max: num(m.alt_max, Math.PI / 2),
    };
  } else {
    model = {
      kind: 'fisheye', crpix, axis: vec3(m.axis, [0, 0, 1]), e1: vec3(m.e1, [1, 0, 0]), e2: vec3(m.e2, [0, 1, 0]),
      f: num(m.f, 1), a3: num(m.a3, 0), a5: num(m.a5, 0), tm: num(m.tm, 2.9),
    };
  }
  const w = m.warp;
  model.warp = null;
  if (w && typeof w === 'object' && Array.isArray(w.dx) && Array.isArray(w.dy)) {
    const nx = Math.floor(num(w.nx, 0)), ny = Math.floor(num(w.ny, 0));
    if (nx >= 2 && ny >= 2 && w.dx.length >= nx * ny && w.dy.length >= nx * ny)
      model.warp = { nx, ny, w: num(w.w, 1) || 1, h: num(w.h, 1) || 1, dx: w.dx.map(v => num(v, 0)), dy: w.dy.map(v => num(v, 0)) };
  }
  return model;
}

function sipPoly(t, n, u, v) {
  let s = 0, up = 1;
  for (let p = 0; p <= n; p++) {
    let vq = 1;
    for (let q = 0; p + q <= n; q++) { s += t[p][q] * up * vq; vq *= v; }
    up *= u;
  }
  return s;
}

// Displacement [dx, dy] of the warp at a model pixel.
function warpAt(x, y, model) {
  const wp = (model || SKY).warp;
  if (!wp) return [0, 0];
  const gx = Math.max(0, Math.min(wp.nx - 1.000001, x / wp.w * (wp.nx - 1)));
  const gy = Math.max(0, Math.min(wp.ny - 1.000001, y / wp.h * (wp.ny - 1)));
  const i = Math.floor(gx), j = Math.floor(gy), fx = gx - i, fy = gy - j;
  const at = (t, a, b) => t[b * wp.nx + a];
  const bil = t => (at(t, i, j) * (1 - fx) + at(t, i + 1, j) * fx) * (1 - fy) + (at(t, i, j + 1) * (1 - fx) + at(t, i + 1, j + 1) * fx) * fy;
  return [bil(wp.dx), bil(wp.dy)];
}

// Model pixel (no warp) to a unit direction.
function modelPixToVec(x, y, M) {
  if (M.kind === 'tan') {
    const dx = x - M.crpix[0], dy = y - M.crpix[1];
    let up, vp;
    if (M.sip) {
      up = dx + sipPoly(M.sip.a, M.sip.order, dx, dy);
      vp = dy + sipPoly(M.sip.b, M.sip.order, dx, dy);
    } else {
      const r2 = (dx * dx + dy * dy) / (M.rmax * M.rmax);
      const f = 1 + M.k[0] * r2 + M.k[1] * r2 * r2 + M.k[2] * r2 * r2 * r2;
      up = f * dx; vp = f * dy;
    }
    const u = M.cd[0] * up + M.cd[1] * vp, v = M.cd[2] * up + M.cd[3] * vp;
    return [M.c[0] + u * M.e[0] + v * M.n[0], M.c[1] + u * M.e[1] + v * M.n[1], M.c[2] + u * M.e[2] + v * M.n[2]];
  }
  if (M.kind === 'cylinder') {
    const az = (x - M.crpix[0]) * M.s_az, u = (M.crpix[1] - y) * M.s_alt;
    const h = Math.PI / 2, cl = t => Math.max(-h, Math.min(h, t));
    let a = cl(u);
    if (M.c3 !== 0 || M.c5 !== 0) {
      for (let it = 0; it < 16; it++) {
        const d = 1 + 3 * M.c3 * a * a + 5 * M.c5 * a * a * a * a;
        if (Math.abs(d) < 1e-12) break;
        const step = (a + M.c3 * a * a * a + M.c5 * a * a * a * a * a - u) / d;
        a = cl(a - step);
        if (Math.abs(step) < 1e-15) break;
      }
    }
    const ca = Math.cos(a), sa = Math.sin(a), cz = Math.cos(az), sz = Math.sin(az);
    return [0, 1, 2].map(i => M.north[i] * ca * cz + M.east[i] * ca * sz + M.pole[i] * sa);
  }
  const dx = x - M.crpix[0], dy = y - M.crpix[1], r = Math.hypot(dx, dy);
  if (r < 1e-9) return M.axis.slice();
  let th = Math.max(0, Math.min(M.tm, r / M.f));
  for (let it = 0; it < 12; it++) {
    const d = M.f * (1 + 3 * M.a3 * th * th + 5 * M.a5 * th * th * th * th);
    if (Math.abs(d) < 1e-12) break;
    th -= (M.f * (th + M.a3 * th * th * th + M.a5 * th * th * th * th * th) - r) / d;
    if (th <= 0) th = 1e-6;
    if (th > M.tm) th = M.tm;
  }
  const c = Math.cos(th), s = Math.sin(th);
  return [0, 1, 2].map(i => M.axis[i] * c + (M.e1[i] * dx / r + M.e2[i] * dy / r) * s);
}

// Picture pixel to [RA, Dec] in degrees. The warp is removed first, with the
// solver's fixed-point inverse, so that page and solver agree.
function pixToSky(x, y, model) {
  const M = model || SKY;
  let bx = x, by = y;
  if (M.warp) {
    for (let k = 0; k < 5; k++) {
      const d = warpAt(bx, by, M);
      bx = x - d[0]; by = y - d[1];
    }
  }
  return radecOf(modelPixToVec(bx, by, M));
}

// [RA, Dec] in degrees to the model pixel [x, y] (no warp), or null.
function skyToPix(ra, dec, model) {
  const M = model || SKY;
  const v = vecOf(ra, dec);
  if (M.kind === 'tan') {
    const den = dot3(v, M.c);
    if (!(den > 0)) return null;
    const xi = dot3(v, M.e) / den, eta = dot3(v, M.n) / den;
    let x = M.icd[0] * xi + M.icd[1] * eta, y = M.icd[2] * xi + M.icd[3] * eta;
    if (M.sip) {
      const o = M.sip.order;
      let mx = x + sipPoly(M.sip.ap, o, x, y), my = y + sipPoly(M.sip.bp, o, x, y);
      for (let it = 0; it < 8; it++) {
        const nx = mx + x - (mx + sipPoly(M.sip.a, o, mx, my));
        const ny = my + y - (my + sipPoly(M.sip.b, o, mx, my));
        mx = nx; my = ny;
      }
      x = mx; y = my;
    } else if (M.k[0] !== 0 || M.k[1] !== 0 || M.k[2] !== 0) {
      const ru = Math.hypot(x, y) / M.rmax;
      if (ru > 1e-12) {
        const [k1, k2, k3] = M.k;
        let r = ru;
        for (let it = 0; it < 16; it++) {
          const r2 = r * r, d = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2 + 7 * k3 * r2 * r2 * r2;
          if (!(d > 1e-6)) break;
          const step = (r * (1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2) - ru) / d;
          r -= step;
          if (r <= 0) r = ru / 2;
          if (Math.abs(step) < 1e-12) break;
        }
        x *= r / ru; y *= r / ru;
      }
    }
    return [M.crpix[0] + x, M.crpix[1] + y];
  }
  if (M.kind === 'cylinder') {
    const a = dot3(v, M.north), b = dot3(v, M.east), c = dot3(v, M.pole);
    const alt = Math.asin(Math.max(-1, Math.min(1, c))), az = Math.atan2(b, a);
    if (az < M.az_min || az > M.az_max || alt < M.alt_min || alt > M.alt_max) return null;
    const g = alt + M.c3 * alt * alt * alt + M.c5 * Math.pow(alt, 5);
    return [M.crpix[0] + az / M.s_az, M.crpix[1] - g / M.s_alt];
  }
  const xc = dot3(v, M.e1), yc = dot3(v, M.e2), zc = dot3(v, M.axis);
  const rho = Math.hypot(xc, yc), th = Math.atan2(rho, zc);
  if (th > M.tm) return null;
  if (rho < 1e-12) return M.crpix.slice();
  const r = M.f * (th + M.a3 * th * th * th + M.a5 * th * th * th * th * th);
  return [M.crpix[0] + r * xc / rho, M.crpix[1] + r * yc / rho];
}

// [RA, Dec] to the picture pixel, the warp added at the model pixel.
function skyToPixWarped(ra, dec, model) {
  const M = model || SKY;
  const p = skyToPix(ra, dec, M);
  if (!p || !M.warp) return p;
  const d = warpAt(p[0], p[1], M);
  return [p[0] + d[0], p[1] + d[1]];
}

const SKY = buildModel(typeof MODEL === 'object' ? MODEL : null);
