// The deep-sky objects of the field catalogue (the job's field-dsos.json, put
// in for __PAYLOAD__) joined into the report's object lists: M, NGC, IC and
// named stars into the page's own lists, every other kind under a catalogue
// key of its own; an object the page already has is not added again. Then a
// redraw. Also defines window.__skyJoinObjects(list), which the online
// results use.
(function () {
  'use strict';
  const TYPE_NAMES = {
    G: 'Galaxy', GPair: 'Galaxy pair', GTrpl: 'Galaxy triplet', GGroup: 'Galaxy group', OCl: 'Open cluster',
    GCl: 'Globular cluster', EmN: 'Emission nebula', HII: 'HII region', Neb: 'Nebula', 'Cl+N': 'Cluster with nebula',
    RfN: 'Reflection nebula', PN: 'Planetary nebula', SNR: 'Supernova remnant', DrkN: 'Dark nebula', star: 'Star',
  };
  const finite = v => typeof v === 'number' && isFinite(v);
  // The online catalogues' keys as the report names their kinds.
  const KIND_KEYS = {
    hecate: 'HECATE', glade: 'GLADE+', ned: 'NED', simbad: 'SIMBAD', leda: 'LEDA', sharpless: 'SH2', vdb: 'VdB',
    barnard: 'Barnard', arp: 'ARP', lbn: 'LBN', ldn: 'LDN', ocl: 'OCL', ced: 'Ced', m31gc: 'M31GC',
    abell_pn: 'AbellPN', abell_gc: 'AbellGC', hickson: 'HCG', pk: 'PK', rcw: 'RCW', mwgc: 'MWGC', hh: 'HH',
    wds: 'WDS', qso: 'QSO', gcvs: 'GCVS',
  };

  // Catalogue numbers a name holds ("M 42", "NGC 1976", "IC434" -> m42, ngc1976, ic434).
  function numbers(text) {
    const out = [];
    const re = /\b(M|NGC|IC)\s*-?\s*(\d+[A-Za-z]?)\b/gi;
    let m;
    while ((m = re.exec(String(text || ''))) !== null) out.push(m[1].toLowerCase() + m[2].toLowerCase());
    return out;
  }
  const nameKey = (k, n) => String(k) + '|' + String(n || '').toLowerCase().replace(/[^a-z0-9]/g, '');

  function known() {
    const keys = new Set();
    for (const k in LISTS) for (const o of LISTS[k]) {
      keys.add(nameKey(o.k, o.n));
      for (const id of numbers(o.n).concat(numbers(o.alt))) keys.add('#' + id);
    }
    return keys;
  }

  // One field entry in the page's object form; nothing when it has no place.
  function pageObject(e) {
    if (!e || typeof e !== 'object' || typeof e.n !== 'string' || typeof e.k !== 'string' || !e.k) return null;
    if (!finite(e.x) || !finite(e.y)) return null;
    const scale = typeof META === 'object' && finite(META.scale) && META.scale > 0 ? META.scale : 1;
    const kind = Object.prototype.hasOwnProperty.call(KIND_KEYS, e.k) ? KIND_KEYS[e.k] : e.k;
    const o = { n: e.n, k: kind, x: e.x, y: e.y };
    if (finite(e.ra)) o.ra = e.ra;
    if (finite(e.de)) o.de = e.de;
    o.m = finite(e.m) ? e.m : -1;
    const code = typeof e.t === 'string' ? e.t : '';
    o.tc = kind === 'star' ? 'star' : code;
    o.t = TYPE_NAMES[code] || code || (kind === 'star' ? 'Star' : 'Object');
    // "s" is the size in arcminutes; the page's radius is in pixels.
    o.r = finite(e.s) && e.s > 0 ? e.s * 60 / scale / 2 : 0;
    if (finite(e.s)) o.size_arcmin = e.s;
    if (typeof e.alt === 'string' && e.alt) o.alt = e.alt;
    return o;
  }

  window.__skyJoinObjects = function (list) {
    if (!Array.isArray(list) || typeof LISTS !== 'object') return 0;
    const keys = known();
    const touched = new Set();
    let added = 0;
    for (const e of list) {
      const o = pageObject(e);
      if (!o) continue;
      const ids = numbers(o.n).concat(numbers(o.alt)).map(id => '#' + id);
      if (keys.has(nameKey(o.k, o.n)) || ids.some(id => keys.has(id))) continue;
      if (!Array.isArray(LISTS[o.k])) LISTS[o.k] = [];
      LISTS[o.k].push(o);
      touched.add(o.k);
      keys.add(nameKey(o.k, o.n));
      ids.forEach(id => keys.add(id));
      if (o.k === 'star' && typeof NAMED === 'object') NAMED.set(String(o.n).toLowerCase(), o);
      added++;
    }
    for (const k of touched) LISTS[k].sort((a, b) => objScore(b) - objScore(a));
    return added;
  };

  window.__skyFieldAdded = window.__skyJoinObjects(__PAYLOAD__);
  if (typeof draw === 'function') draw();
})();
