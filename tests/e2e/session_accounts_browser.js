// Two accounts on one machine: the user (who runs this test) and nobody, each
// with a per-session instance ("alice" and "bob") and each with a browser of
// its own, headless chromium run as that account. The page loads QLSIGN.JS
// from the base port, where the user's ordinary instance listens; the reload
// line sends each account's page to its own instance and its command runs
// there, and neither account's page is ever sent to the other's instance.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');

const chromium = h.loadChromium();
const binary = h.programArgument();
const { check, same, finish } = h.results();
const asNobody = ['--reuid=65534', '--regid=65534', '--clear-groups'];

if (process.getuid() !== 0) {
  console.log('skipped: needs root to run a browser and an instance as nobody');
  process.exit(0);
}

// Resolves with the port once the instance says it listens.
function listening(child) {
  return new Promise((resolve, reject) => {
    let output = '';
    const take = (d) => {
      output += d;
      const m = /listening on http:\/\/localhost:(\d+)/.exec(output);
      if (m) resolve(Number(m[1]));
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code) => reject(new Error('instance ended (' + code + '): ' + output)));
  });
}

h.runMain(async () => {
  const run = new h.TestRun('ql-accounts-');
  fs.chmodSync(run.root, 0o755);
  const shared = path.join(run.root, 'data');
  fs.mkdirSync(shared);
  fs.chmodSync(shared, 0o1777);
  try {
    const pages = await run.listen(http.createServer((req, res) => {
      const sid = new URL(req.url, 'http://x').searchParams.get('sid');
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><html><head><script>\n' +
        'window.online = 0; window.reloaded = [];\n' +
        'function qlHttpServerOnlineCallback() { window.online++; }\n' +
        'function reloadScript(p) {\n' +
        '  window.reloaded.push(p === undefined ? "none" : p);\n' +
        '  if (p === undefined) return;\n' +
        '  var s = document.createElement("script");\n' +
        '  s.src = "http://localhost:" + p + "/files/QLSIGN.JS?sessionid=' + sid + '";\n' +
        '  document.head.appendChild(s);\n' +
        '}\n' +
        '</script><script src="http://localhost:' + basePort + '/files/QLSIGN.JS?sessionid=' + sid + '"></script>' +
        '</head><body>page of ' + sid + '</body></html>');
    }));
    const pageOrigin = 'http://127.0.0.1:' + pages.address().port;

    // The user's instances: the ordinary one on the base port, and alice.
    const basePort = await h.freePort();
    const base = await run.startProgram(binary, basePort, {
      env: { QUILLORA_DATA_DIR: shared, DISPLAY: '', WAYLAND_DISPLAY: '' }, origins: [pageOrigin] });
    const aliceRoot = path.join(run.root, 'alice');
    fs.mkdirSync(aliceRoot);
    const alice = await h.startProgram(binary, aliceRoot, await h.freePort(), {
      env: { QUILLORA_DATA_DIR: shared, DISPLAY: '', WAYLAND_DISPLAY: '' }, args: ['-SESSION_ID=alice'],
      origins: [pageOrigin] });
    run.onEnd(() => h.stopProgram(alice.child));
    const alicePort = Number(/localhost:(\d+)/.exec(alice.output())[1]);

    // nobody's instance, bob, from a program folder of its own.
    const bobRoot = path.join(run.root, 'bob');
    fs.mkdirSync(path.join(bobRoot, 'files'), { recursive: true });
    fs.copyFileSync(binary, path.join(bobRoot, 'QuilloraHttp'));
    fs.chmodSync(path.join(bobRoot, 'QuilloraHttp'), 0o755);
    fs.writeFileSync(path.join(bobRoot, 'Setting.ini'), '[HTTPSERVER]\r\nDefaultPort=' + await h.freePort() +
      '\r\nFilesDir=files\r\nFilesUrl=/files/\r\n[ORIGINS]\r\n' + pageOrigin + '=1\r\n');
    const bobHome = path.join(run.root, 'bob-home');
    fs.mkdirSync(bobHome);
    fs.chownSync(bobHome, 65534, 65534);
    const bobChild = spawn('setpriv', asNobody.concat([path.join(bobRoot, 'QuilloraHttp'), '-SESSION_ID=bob']), {
      env: { PATH: process.env.PATH, HOME: bobHome, QUILLORA_DATA_DIR: shared, TMPDIR: bobHome,
        XDG_DATA_HOME: path.join(bobHome, 'xdg') },
      stdio: ['ignore', 'pipe', 'pipe'] });
    run.onEnd(() => h.stopProgram(bobChild));
    const bobPort = await listening(bobChild);
    check(new Set([basePort, alicePort, bobPort]).size === 3, 'three instances on ports of their own');

    // A browser of each account.
    const wrapper = path.join(run.root, 'chromium-as-nobody');
    fs.writeFileSync(wrapper, '#!/bin/sh\nexec setpriv ' + asNobody.join(' ') + ' ' +
      (process.env.CHROMIUM || '/usr/bin/chromium') + ' "$@"\n');
    fs.chmodSync(wrapper, 0o755);
    const nobodyHome = bobHome;
    fs.mkdirSync(path.join(nobodyHome, 'profile'));
    fs.chownSync(path.join(nobodyHome, 'profile'), 65534, 65534);
    const browsers = {
      user: await run.launchChromium(chromium),
      nobody: await chromium.launchPersistentContext(path.join(nobodyHome, 'profile'), {
        executablePath: wrapper, headless: true, env: { HOME: nobodyHome, PATH: process.env.PATH },
        args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--no-sandbox'] }),
    };
    run.onEnd(() => browsers.nobody.close());

    const cases = [
      ['user', 'alice', { online: 1, reloaded: [alicePort], scripts: [basePort, alicePort], command: alicePort }],
      ['nobody', 'bob', { online: 1, reloaded: [bobPort], scripts: [basePort, bobPort], command: bobPort }],
      ['user', 'bob', { online: 0, reloaded: ['none'], scripts: [basePort] }],
      ['nobody', 'alice', { online: 0, reloaded: ['none'], scripts: [basePort] }],
    ];
    for (const [account, sid, expected] of cases) {
      const page = await browsers[account].newPage();
      const scripts = [];
      page.on('request', (r) => { if (r.url().includes('QLSIGN.JS')) scripts.push(Number(new URL(r.url()).port)); });
      await page.goto(pageOrigin + '/?sid=' + sid);
      await page.waitForFunction(() => window.online > 0 || window.reloaded.includes('none'), null, { timeout: 30000 });
      const seen = await page.evaluate(() => ({ online: window.online, reloaded: window.reloaded }));
      seen.scripts = scripts;
      if (expected.command) {
        const commands = [];
        page.on('request', (r) => { if (r.url().includes('/version')) commands.push(Number(new URL(r.url()).port)); });
        const reply = await h.callScript(page, 'version', []);
        check(reply.success === true, account + "'s page runs a command at its own instance (" + sid + ')');
        seen.command = commands[0];
      }
      same(seen, expected, account + "'s page for session " + sid);
      await page.close();
    }
    check(base.child.exitCode === null, 'the base instance still runs');
  } finally {
    await run.end();
  }
  finish();
});
