// The layout probe both browser engines (and brevant's window) run inside a
// report page: with the details panel opened on an object, no shown panel
// covers another, the status bar or the fitted picture, and the picture fills
// the free area that the panels leave. Returns what it measured and the
// checks that failed.
async function layoutProbe() {
  const fail = [], data = {};
  const check = (ok, what) => { if (!ok) fail.push(what); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const frame = () => new Promise(r => requestAnimationFrame(() => r()));
  for (let i = 0; i < 2400 && !view.ready; i++) await sleep(25);
  if (!view.ready) return { failures: ['the background picture never loaded'], data };

  // The details panel, opened as a click on the best-ranked object opens it.
  const o = LISTS.M[0] || LISTS.NGC[0] || LISTS.IC[0] || LISTS.star[0];
  if (o) click(o.x * view.zoom + view.ox, o.y * view.zoom + view.oy, {});
  // The page lays its panels out on the next animation frame (and again when
  // one resizes): measured once they stand still for two frames running.
  const rects = () => JSON.stringify(Array.from(document.querySelectorAll('body > .panel')).filter(p => !p.hidden)
    .map(p => { const r = p.getBoundingClientRect(); return [p.id, r.left, r.top, r.width, r.height]; }));
  for (let i = 0, still = 0, last = ''; i < 1200 && still < 2; i++) {
    await frame();
    const now = rects();
    still = now === last && !layoutPending ? still + 1 : 0;
    last = now;
  }

  const rect = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const W = window.innerWidth, H = window.innerHeight;
  data.window = [W, H];
  data.panels = {};
  for (const p of document.querySelectorAll('body > .panel')) if (!p.hidden && !p.dataset.float) data.panels[p.id] = rect(p);
  data.status = rect(document.getElementById('status'));
  const a = freeArea();
  data.free = [a.x, a.y, a.w, a.h];
  data.picture = pictureRect();
  check(!!data.panels.details, 'the details panel did not open');

  const overlap = (r, s) => r[0] < s[0] + s[2] - 0.5 && s[0] < r[0] + r[2] - 0.5 && r[1] < s[1] + s[3] - 0.5 && s[1] < r[1] + r[3] - 0.5;
  const boxes = Object.entries(data.panels).concat([['status', data.status]]);
  for (let i = 0; i < boxes.length; i++) {
    const [n, r] = boxes[i];
    check(r[0] >= -0.5 && r[1] >= -0.5 && r[0] + r[2] <= W + 0.5 && r[1] + r[3] <= H + 0.5, `${n} leaves the window: ${r}`);
    for (let j = i + 1; j < boxes.length; j++) check(!overlap(r, boxes[j][1]), `${n} and ${boxes[j][0]} overlap: ${r} / ${boxes[j][1]}`);
  }
  const [px, py, pw, ph] = data.picture;
  check(px >= a.x - 0.5 && py >= a.y - 0.5 && px + pw <= a.x + a.w + 0.5 && py + ph <= a.y + a.h + 0.5,
    `the picture ${data.picture} is not inside the free area ${data.free}`);
  check(Math.abs(pw - a.w) < 1 || Math.abs(ph - a.h) < 1, `the picture ${data.picture} is not fitted to the free area ${data.free}`);
  for (const [n, r] of boxes) check(!overlap(r, data.picture), `${n} covers the picture: ${r} / ${data.picture}`);
  check(pw >= 0.3 * W, `the picture is only ${Math.round(pw)} px wide`);

  return { failures: fail, data };
}
