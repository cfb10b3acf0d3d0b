// Debian's firefox-esr for the browser tests, driven over Marionette: its own
// remote protocol, JSON over a loopback socket, which stock Firefox speaks
// (playwright-core's firefox needs a patched build of its own). Each run has
// a fresh profile whose settings keep the browser off the network: it
// fetches nothing by itself, and any URL but a loopback one goes to a proxy
// port nobody serves.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

// A port on 127.0.0.1 that refuses connections: the proxy for every other address.
const kNowhere = 9;

const kPrefs = {
  'marionette.port': 0,
  // No network of its own: updates, telemetry, studies, remote settings,
  // safe browsing, captive portal and connectivity checks, push, DNS over HTTPS.
  'app.update.disabledForTesting': true,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.blockedURIs.enabled': false,
  'browser.region.network.url': '',
  'browser.region.update.enabled': false,
  'browser.search.update': false,
  'browser.newtabpage.enabled': false,
  'browser.startup.page': 0,
  'browser.startup.homepage': 'about:blank',
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.server': 'data:,',
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.blocklist.enabled': false,
  'services.settings.server': 'data:,',
  'messaging-system.rsexperimentloader.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.http.speculative-parallel-limit': 0,
  'network.trr.mode': 5,
  'dom.push.connection.enabled': false,
  'geo.provider.network.url': '',
  'media.gmp-manager.url': '',
  'security.OCSP.enabled': 0,
  'security.remote_settings.crlite_filters.enabled': false,
  'security.remote_settings.intermediates.enabled': false,
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': kNowhere,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': kNowhere,
  'network.proxy.no_proxies_on': 'localhost, 127.0.0.1, [::1]',
  'network.proxy.allow_hijacking_localhost': false,
  // Pages may open windows, and downloads go to the run's folder unasked.
  'dom.disable_open_during_load': false,
  'browser.download.folderList': 2,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
  'browser.download.start_downloads_in_tmp_dir': false,
  'browser.download.alwaysOpenPanel': false,
};

// One Marionette connection: commands are [0, id, name, parameters], answers
// [1, id, error, result], each sent as "<byte length>:<json>".
class TMarionette {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();
    this.buffer = Buffer.alloc(0);
    this.greeted = new Promise((resolve) => { this.greet = resolve; });
    socket.on('data', (d) => this.receive(d));
    socket.on('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error('marionette connection closed'));
      this.waiting.clear();
    });
  }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const colon = this.buffer.indexOf(':');
      if (colon < 0) return;
      const length = Number(this.buffer.subarray(0, colon).toString());
      if (this.buffer.length < colon + 1 + length) return;
      const message = JSON.parse(this.buffer.subarray(colon + 1, colon + 1 + length).toString());
      this.buffer = this.buffer.subarray(colon + 1 + length);
      if (!Array.isArray(message)) {
        this.greet(message);
        continue;
      }
      const [, id, error, result] = message;
      const w = this.waiting.get(id);
      if (!w) continue;
      this.waiting.delete(id);
      if (error) w.reject(new Error(error.error + ': ' + error.message));
      else w.resolve(result);
    }
  }

  // Resolves with the command's result; rejects with its error.
  command(name, parameters = {}) {
    const id = this.nextId++;
    const text = Buffer.from(JSON.stringify([0, id, name, parameters]));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.write(Buffer.concat([Buffer.from(text.length + ':'), text]));
    });
  }
}

// The browser of one run: a WebDriver session whose navigations return at
// once (a download never "loads"), with tabs, script and its download folder.
class TFirefox {
  constructor(child, marionette, downloads) {
    this.child = child;
    this.marionette = marionette;
    this.downloads = downloads;
  }

  // Resolves once the navigation has committed; one that ends in a download
  // never does (its promise is better left alone: later commands still run).
  navigate(url) { return this.marionette.command('WebDriver:Navigate', { url }); }
  // Starts a navigation without waiting for it, as for a download.
  start(url) { this.navigate(url).catch(() => {}); }
  // The text of the current page once it has loaded.
  async loadedText() {
    for (let i = 0; i < 300; ++i) {
      const text = await this.execute('return document.readyState === "complete" ? document.documentElement.textContent : null');
      if (text !== null) return text;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('the page did not load');
  }
  // A new tab, made current; its handle.
  async newTab() {
    const { handle } = await this.marionette.command('WebDriver:NewWindow', { type: 'tab' });
    await this.marionette.command('WebDriver:SwitchToWindow', { handle });
    return handle;
  }
  async execute(script, args = []) {
    const { value } = await this.marionette.command('WebDriver:ExecuteScript', { script, args });
    return value;
  }
  // Resolves once `expression` is truthy in the current page; rejects after
  // `timeout` ms. A page still loading counts as not yet.
  async waitFor(expression, timeout = 60000) {
    const end = Date.now() + timeout;
    for (;;) {
      try {
        if (await this.execute('return !!(' + expression + ')')) return;
      } catch (e) {
        // between two documents: ask again
      }
      if (Date.now() > end) throw new Error('timed out waiting for ' + expression);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // A click on the element in the middle of it, as the user's pointer does.
  async click(selector) {
    const { value } = await this.marionette.command('WebDriver:FindElement', { using: 'css selector', value: selector });
    const id = Object.values(value)[0];
    await this.marionette.command('WebDriver:ElementClick', { id });
  }
  // A PNG of the whole page.
  async screenshot(file) {
    const { value } = await this.marionette.command('WebDriver:TakeScreenshot', { full: true });
    fs.writeFileSync(file, Buffer.from(value, 'base64'));
  }

  // Ends the browser and resolves once it is gone.
  close() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) return resolve();
      const guard = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      this.child.once('exit', () => { clearTimeout(guard); resolve(); });
      this.marionette.command('Marionette:Quit').catch(() => {});
      this.marionette.socket.end();
    });
  }
}

// Starts headless firefox-esr with a new profile in `root`/firefox-profile;
// downloads land in `root`/firefox-downloads. options: prefs (more settings
// of the profile), trust (certificate files, PEM or DER, that the profile
// trusts for TLS servers, as after the user or the program added them).
async function launchFirefox(root, executable = process.env.FIREFOX || '/usr/bin/firefox-esr',
  { prefs: extraPrefs = {}, trust = [] } = {}) {
  const profile = path.join(root, 'firefox-profile');
  const downloads = path.join(root, 'firefox-downloads');
  const home = path.join(root, 'firefox-home');
  for (const d of [profile, downloads, home]) fs.mkdirSync(d, { recursive: true });
  if (trust.length) {
    execFileSync('certutil', ['-N', '-d', 'sql:' + profile, '--empty-password'], { stdio: 'ignore' });
    trust.forEach((file, i) => execFileSync('certutil', ['-A', '-d', 'sql:' + profile, '-n', 'trusted ' + i,
      '-t', 'C,,', '-i', file], { stdio: 'ignore' }));
  }
  const prefs = Object.assign({}, kPrefs, { 'browser.download.dir': downloads }, extraPrefs);
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs)
    .map(([k, v]) => 'user_pref(' + JSON.stringify(k) + ', ' + JSON.stringify(v) + ');\n').join(''));
  const env = Object.assign({}, process.env, { HOME: home, MOZ_CRASHREPORTER_DISABLE: '1', XDG_CONFIG_HOME: path.join(home, '.config') });
  const child = spawn(executable, ['--headless', '--no-remote', '--marionette', '--profile', profile, 'about:blank'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const look = (d) => {
      output += d;
      const m = /Marionette\s+INFO\s+Listening on port (\d+)/.exec(output);
      if (m) resolve(Number(m[1]));
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('firefox ended (' + code + '): ' + output)));
  });
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const marionette = new TMarionette(socket);
  await marionette.greeted;
  await marionette.command('WebDriver:NewSession', { capabilities: { alwaysMatch: { pageLoadStrategy: 'none' } } });
  return new TFirefox(child, marionette, downloads);
}

module.exports = { launchFirefox };
