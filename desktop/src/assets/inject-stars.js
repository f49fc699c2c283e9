// The online stars of the field (Gaia, APASS and 2MASS; __GAIA__, __APASS__
// and __TWOMASS__ are the job's lists, at most 2500 stars each) drawn as marks
// of their own behind the report's named stars, with the page's star layer.
// Run again after every online search: the newest lists replace the old ones.
(function () {
  'use strict';
  const finite = v => typeof v === 'number' && isFinite(v);
  const clean = (list, keys) => (Array.isArray(list) ? list : []).slice(0, 2500).filter(s => s && finite(s.x) && finite(s.y))
    .map(s => {
      let mag = null;
      for (const k of keys) if (finite(s[k])) { mag = s[k]; break; }
      return { x: s.x, y: s.y, mag };
    });
  window.__skyOnlineStars = {
    gaia: { colour: '#9ad0ff', stars: clean(__GAIA__, ['g', 'v']) },
    apass: { colour: '#ffd27a', stars: clean(__APASS__, ['v']) },
    twomass: { colour: '#ff9a9a', stars: clean(__TWOMASS__, ['j']) },
  };

  function drawOnlineStars() {
    const sets = window.__skyOnlineStars;
    if (!sets) return;
    ctx.save();
    ctx.lineWidth = 1;
    for (const key of ['twomass', 'apass', 'gaia']) {
      const set = sets[key];
      if (!set || !set.stars.length) continue;
      ctx.strokeStyle = alpha(set.colour, 0.6);
      ctx.beginPath();
      for (const s of set.stars) {
        const [X, Y] = toScreen(s.x, s.y);
        if (offScreen(X, Y, 10)) continue;
        const r = s.mag === null ? 2 : Math.max(1.2, Math.min(4, 4.5 - 0.2 * s.mag));
        ctx.moveTo(X + r, Y);
        ctx.arc(X, Y, r, 0, 2 * Math.PI);
      }
      ctx.stroke();
    }
    ctx.restore();
  }
  window.__skyCountOnlineStars = () => {
    const sets = window.__skyOnlineStars || {};
    let n = 0;
    for (const k in sets) n += sets[k].stars.length;
    return n;
  };

  // Before the named stars, so the page's own marks stay on top.
  if (typeof drawNamedStars === 'function' && !window.__skyPageNamedStars) {
    window.__skyPageNamedStars = drawNamedStars;
    drawNamedStars = function (drawn) {
      drawOnlineStars();
      return window.__skyPageNamedStars(drawn);
    };
  }
  if (typeof draw === 'function') draw();
})();
