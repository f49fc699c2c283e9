// The report page in headless Chromium, on reports that sorvenna wrote:
// markers, projection, grid, controls, picking, panels, exports, the mask,
// and the failure cases. VIEWER_REPORTS is the folder of make_reports.py;
// screenshots go to VIEWER_ARTEFACTS.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Browser, serve, chromiumPath } = require('./chromium.js');
const files = require('./files.js');
const { missing } = require('./missing_tool.js');

const REPORTS = process.env.VIEWER_REPORTS;
const ARTEFACTS = process.env.VIEWER_ARTEFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-shots-'));
const PROBE = fs.readFileSync(path.join(__dirname, 'probe.js'), 'utf8');
const LAYOUT = fs.readFileSync(path.join(__dirname, 'layout.js'), 'utf8');
const SETTLE = fs.readFileSync(path.join(__dirname, 'settle.js'), 'utf8');

if (!REPORTS) {
  test('chromium report viewer', { skip: 'VIEWER_REPORTS not set' }, () => {});
} else if (!chromiumPath()) {
  missing('chromium report viewer', 'Chromium (chromium)');
} else {
  let browser, server;
  test.before(async () => {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    server = await serve(REPORTS);
    browser = await Browser.launch({ width: 1280, height: 800 });
  });
  test.after(async () => { await browser?.close(); await server?.close(); });

  const band = () => JSON.parse(fs.readFileSync(path.join(REPORTS, 'landscape', 'band.json'), 'utf8')).edges;
  const cases = [
    ['sample', { phot: true }],
    ['linear', { phot: true, horizon: 'below' }],
    ['wide', { phot: true }],
    ['landscape', () => ({ horizon: 'band', bandEdges: band() })],
    ['nophot', { phot: false, exports: false }],
  ];
  for (const [name, o] of cases) {
    test(`probe: ${name}`, async () => {
      const opts = typeof o === 'function' ? o() : o;
      const dl = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-dl-'));
      const page = await browser.page(dl);
      try {
        await page.goto(`${server.url}${name}/preview.html`);
        const downloads = opts.exports === false ? null : page.downloads(2);
        const r = await page.evaluate(`${PROBE}\nviewerProbe(${JSON.stringify(opts)})`);
        fs.writeFileSync(path.join(ARTEFACTS, `chromium-${name}.json`), JSON.stringify(r, null, 1));
        assert.deepEqual(r.failures, []);
        assert.deepEqual(page.errors, [], 'script errors');
        assert.deepEqual(page.failedRequests, [], 'failed requests');
        if (downloads) {
          assert.deepEqual((await downloads).sort(), ['preview_view.jpg', 'preview_view.tiff']);
          files.checkJpeg(path.join(dl, 'preview_view.jpg'), r.data.canvas);
          files.checkTiff(path.join(dl, 'preview_view.tiff'), r.data.canvas);
        }
        assert.ok(await page.evaluate(`${SETTLE}\npageSettled()`), 'the panels settle for the snapshot');
        await page.screenshot(path.join(ARTEFACTS, `chromium-${name}.png`));
      } finally {
        await page.close();
        fs.rmSync(dl, { recursive: true, force: true });
      }
    });
  }

  for (const [w, h] of [[1280, 720], [1600, 1000]]) {
    test(`layout at ${w} x ${h}: the panels cover neither one another nor the picture`, async () => {
      const page = await browser.page();
      try {
        await page.send('Emulation.setDeviceMetricsOverride', { width: w, height: h, deviceScaleFactor: 1, mobile: false });
        await page.goto(`${server.url}sample/preview.html`);
        const r = await page.evaluate(`${LAYOUT}\nlayoutProbe()`);
        fs.writeFileSync(path.join(ARTEFACTS, `chromium-layout-${w}x${h}.json`), JSON.stringify(r, null, 1));
        assert.ok(await page.evaluate(`${SETTLE}\npageSettled()`), 'the panels settle for the snapshot');
        await page.screenshot(path.join(ARTEFACTS, `chromium-layout-${w}x${h}.png`));
        assert.deepEqual(r.data.window, [w, h]);
        assert.deepEqual(r.failures, []);
        assert.deepEqual(page.errors, [], 'script errors');
      } finally { await page.close(); }
    });
  }

  // What the page paints at label sizes 100 % and 180 %: no label on
  // another or on a grid label, none off the shown picture or under a panel.
  for (const name of ['sample', 'linear', 'wide', 'landscape']) {
    test(`labels of the ${name} report keep apart at 100 % and 180 %`, async () => {
      const page = await browser.page();
      try {
        await page.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 720, deviceScaleFactor: 1, mobile: false });
        await page.goto(`${server.url}${name}/preview.html`);
        for (const factor of [1, 1.8]) {
          const r = await page.evaluate(`${LAYOUT}\nlabelProbe(${factor}, false)`);
          fs.writeFileSync(path.join(ARTEFACTS, `chromium-labels-${name}-${factor}.json`), JSON.stringify(r, null, 1));
          assert.deepEqual(r.failures, [], `${name} at ${factor}`);
          assert.ok(r.data.labels >= 1 && r.data.grid >= 2, JSON.stringify(r.data));
        }
        await page.screenshot(path.join(ARTEFACTS, `chromium-labels-${name}.png`));
        assert.deepEqual(page.errors, [], 'script errors');
      } finally { await page.close(); }
    });
  }

  test('a background that fails to load leaves the page undrawn and its controls working', async () => {
    const page = await browser.page();
    try {
      await page.goto(`${server.url}nobg/preview.html`);
      const r = await page.evaluate(`(async () => {
        const said = () => /did not load/.test(document.getElementById('statusPos').textContent);
        for (let i = 0; i < 2400 && !said(); i++) await new Promise(r => setTimeout(r, 25));
        const e = document.getElementById('lyGrid');
        e.checked = false; e.dispatchEvent(new Event('change'));
        document.getElementById('toggleAll').click();
        document.querySelector('.groupHead').click();
        draw();
        return { ready: view.ready, canvas: [canvas.width, canvas.height], all: document.getElementById('toggleAll').textContent };
      })()`);
      assert.equal(r.ready, false);
      assert.equal(r.all, 'Hide All');
      assert.deepEqual(page.errors, []);
      assert.equal(page.failedRequests.length, 1);
      assert.match(page.failedRequests[0], /^404 .*nobg\/preview\.jpg$/);
    } finally { await page.close(); }
  });

  test('3000 deep-sky objects and 60,000 catalogue stars load and draw', async () => {
    const page = await browser.page();
    try {
      await page.goto(`${server.url}big/preview.html`);
      const r = await page.evaluate(`(async () => {
        for (let i = 0; i < 2400 && !view.ready; i++) await new Promise(r => setTimeout(r, 25));
        const t0 = performance.now();
        const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input')); };
        set('starMag', 18); set('ngcCount', 3000); set('icCount', 2000); set('mCount', 110);
        return { ready: view.ready, dso: DSO.length, stars: CATALOG.length, ms: performance.now() - t0, labels: LB.boxes.length };
      })()`);
      assert.equal(r.ready, true);
      assert.deepEqual([r.dso, r.stars], [3000, 60000]);
      assert.ok(r.labels > 0);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.failedRequests, []);
    } finally { await page.close(); }
  });
}
