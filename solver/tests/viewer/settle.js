// Resolves once the report page has settled: no re-layout of its panels
// pending, and every shown panel where it stood one animation frame earlier,
// for two frames running. The page lays its panels out (and refits and draws
// the picture) on the animation frame after a panel is shown, hidden or
// resized, so a snapshot taken before that shows the old layout. Resolves
// false if the page is still moving after `frames` frames.
async function pageSettled(frames = 1200) {
  const frame = () => new Promise(r => requestAnimationFrame(() => r()));
  const rects = () => JSON.stringify(Array.from(document.querySelectorAll('.panel, #status')).filter(e => !e.hidden)
    .map(e => { const r = e.getBoundingClientRect(); return [e.id, r.left, r.top, r.width, r.height]; }));
  let last = rects(), still = 0;
  for (let i = 0; i < frames && still < 2; i++) {
    await frame();
    const now = rects();
    still = now === last && !layoutPending ? still + 1 : 0;
    last = now;
  }
  return still >= 2;
}
