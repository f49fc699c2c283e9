// A small driver of headless Chromium over its DevTools pipe, and a server of
// one folder on 127.0.0.1 for the pages under test.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const TYPES = { '.html': 'text/html; charset=utf-8', '.jpg': 'image/jpeg', '.png': 'image/png', '.json': 'application/json', '.js': 'text/javascript' };

// Serves `root` read-only; resolves to {url, close}.
function serve(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, path.normalize(rel).replace(/^([/\\])+/, ''));
    if (!file.startsWith(path.resolve(root) + path.sep)) { res.writeHead(403).end(); return; }
    fs.readFile(file, (err, body) => {
      if (err) { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(body);
    });
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () =>
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise(r => server.close(r)) })));
}

function chromiumPath() {
  for (const p of [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) if (p && fs.existsSync(p)) return p;
  return null;
}

class Browser {
  static async launch({ width = 1280, height = 800 } = {}) {
    const exe = chromiumPath();
    if (!exe) throw new Error('chromium not installed');
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-chromium-'));
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--remote-debugging-pipe', `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
      '--hide-scrollbars', '--force-device-scale-factor=1', 'about:blank'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    // Its own process group, so that closing ends every process it started.
    const child = spawn(exe, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
    const b = new Browser(child, profile, width, height);
    child.stderr.on('data', () => {});
    await b.send('Target.setDiscoverTargets', { discover: true });
    return b;
  }

  constructor(child, profile, width, height) {
    Object.assign(this, { child, profile, width, height, nextId: 1, pending: new Map(), listeners: [] });
    let buf = Buffer.alloc(0);
    child.stdio[4].on('data', chunk => {
      buf = Buffer.concat([buf, chunk]);
      let at;
      while ((at = buf.indexOf(0)) >= 0) {
        const msg = JSON.parse(buf.subarray(0, at).toString('utf8'));
        buf = buf.subarray(at + 1);
        if (msg.id && this.pending.has(msg.id)) {
          const { resolve, reject } = this.pending.get(msg.id);
          this.pending.delete(msg.id);
          if (msg.error) reject(new Error(msg.error.message)); else resolve(msg.result);
        } else if (msg.method) {
          for (const l of this.listeners) l(msg);
        }
      }
    });
    this.exited = new Promise(r => child.on('exit', r));
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    this.child.stdio[3].write(JSON.stringify(msg) + '\0');
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  waitFor(pred, ms = 30000, what = 'event') {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.listeners = this.listeners.filter(l => l !== f); reject(new Error('timed out waiting for ' + what)); }, ms);
      const f = msg => { if (pred(msg)) { clearTimeout(timer); this.listeners = this.listeners.filter(l => l !== f); resolve(msg); } };
      this.listeners.push(f);
    });
  }

  // A fresh page with its error and request watchers.
  async page(downloadDir) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const p = new Page(this, sessionId, targetId);
    for (const d of ['Runtime.enable', 'Page.enable', 'Network.enable', 'Log.enable']) await p.send(d);
    await p.send('Emulation.setDeviceMetricsOverride', { width: this.width, height: this.height, deviceScaleFactor: 1, mobile: false });
    if (downloadDir) await this.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloadDir, eventsEnabled: true });
    return p;
  }

  async close() {
    try { await Promise.race([this.send('Browser.close'), new Promise(r => setTimeout(r, 3000))]); } catch (e) { /* already gone */ }
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch (e) { /* the group has ended */ }
    if (this.child.exitCode === null && this.child.signalCode === null) await this.exited;
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

class Page {
  constructor(browser, sessionId, targetId) {
    Object.assign(this, { browser, sessionId, targetId, errors: [], failedRequests: [] });
    browser.listeners.push(msg => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === 'Runtime.exceptionThrown') this.errors.push(msg.params.exceptionDetails.exception?.description || msg.params.exceptionDetails.text);
      if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') this.errors.push(msg.params.args.map(a => a.value ?? a.description).join(' '));
      if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error' && msg.params.entry.source !== 'network') this.errors.push(msg.params.entry.text);
      if (msg.method === 'Network.loadingFailed') this.failedRequests.push(msg.params.errorText + ' ' + msg.params.requestId);
      if (msg.method === 'Network.responseReceived' && msg.params.response.status >= 400) this.failedRequests.push(msg.params.response.status + ' ' + msg.params.response.url);
    });
  }
  send(method, params) { return this.browser.send(method, params, this.sessionId); }
  async goto(url) {
    const loaded = this.browser.waitFor(m => m.sessionId === this.sessionId && m.method === 'Page.loadEventFired', 30000, 'load of ' + url);
    await this.send('Page.navigate', { url });
    await loaded;
  }
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error('page: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
    return r.result.value;
  }
  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }
  // Resolves with the file name when `count` downloads have completed.
  downloads(count, ms = 20000) {
    const done = [];
    const guids = new Map();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`only ${done.length} of ${count} downloads`)), ms);
      const f = msg => {
        if (msg.method === 'Browser.downloadWillBegin') guids.set(msg.params.guid, msg.params.suggestedFilename);
        if (msg.method === 'Browser.downloadProgress' && msg.params.state === 'completed') {
          done.push(guids.get(msg.params.guid));
          if (done.length === count) { clearTimeout(timer); this.browser.listeners = this.browser.listeners.filter(l => l !== f); resolve(done); }
        }
      };
      this.browser.listeners.push(f);
    });
  }
  close() { return this.browser.send('Target.closeTarget', { targetId: this.targetId }); }
}

module.exports = { Browser, serve, chromiumPath };
