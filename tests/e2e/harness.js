// Plumbing shared by the browser tests: playwright-core, check results, the
// program started from a folder of its own, headless chromium, and ending
// what a test started (by the handles it got, never by name).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

// Debian's chromium as playwright-core drives it; exits with a hint when the
// npm packages were never installed.
function loadChromium() {
  try {
    return require('playwright-core').chromium;
  } catch (e) {
    console.error('playwright-core is missing: run tools/setup (npm install in tests/e2e)');
    process.exit(2);
  }
}

// JSON with sorted keys, so that member order does not matter.
function canonical(value) {
  return JSON.stringify(value, (k, v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((key) => [key, v[key]])) : v));
}

// Check results: each check prints one line and failures are counted for
// finish(). same() compares as JSON; member order counts unless
// ignoreMemberOrder is set.
function results({ ignoreMemberOrder = false } = {}) {
  const failures = [];
  const text = ignoreMemberOrder ? canonical : (value) => JSON.stringify(value);
  function check(ok, what) {
    if (!ok) failures.push(what);
    console.log((ok ? 'ok   ' : 'FAIL ') + what);
  }
  function same(actual, expected, what) {
    const a = text(actual);
    const e = text(expected);
    check(a === e, a === e ? what : what + '\n       got      ' + a + '\n       expected ' + e);
  }
  function sameBytes(actual, expected, what) {
    const ok = Buffer.isBuffer(actual) && actual.equals(expected);
    check(ok, ok ? what : what + ' (got ' + (actual ? actual.length : 'nothing') + ' bytes, expected ' +
      expected.length + ')');
  }
  // Exits 1 when any check failed.
  function finish() {
    if (failures.length) {
      console.error(failures.length + ' check(s) failed');
      process.exit(1);
    }
    console.log('all checks passed');
  }
  return { check, same, sameBytes, finish, failures };
}

// A loopback port nothing listens on at the moment.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves with the server once it listens on 127.0.0.1 at a port of its own.
function listenOnLoopback(srv) {
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// The path of QuilloraHttp the script was given.
function programArgument() {
  const binary = process.argv[2];
  if (!binary || !fs.existsSync(binary)) {
    throw new Error('usage: node ' + path.basename(process.argv[1]) + ' PATH_TO_QuilloraHttp');
  }
  return binary;
}

// The program copied into root/program with a files/ folder and the settings
// it reads; prepare(program) may add files before it starts. Its data folder
// is root/data unless env says otherwise; args go to its command line.
// origins: page origins the administrator allows ([ORIGINS]).
// Resolves once it prints "listening".
async function startProgram(binary, root, port, { env = {}, prepare, args = [], origins = [] } = {}) {
  const program = path.join(root, 'program');
  fs.mkdirSync(path.join(program, 'files'), { recursive: true });
  fs.copyFileSync(binary, path.join(program, 'QuilloraHttp'));
  fs.chmodSync(path.join(program, 'QuilloraHttp'), 0o755);
  fs.writeFileSync(path.join(program, 'Setting.ini'),
    '[HTTPSERVER]\r\nDefaultPort=' + port + '\r\nFilesDir=files\r\nFilesUrl=/files/\r\n' +
    'KeepAlive=1\r\n[CGI]\r\n[ISAPI]\r\n[MIME]\r\n[ORIGINS]\r\n' +
    origins.map((o) => o + '=1\r\n').join(''));
  if (prepare) await prepare(program);
  const fullEnv = Object.assign({}, process.env, { QUILLORA_DATA_DIR: path.join(root, 'data') }, env);
  const child = spawn(path.join(program, 'QuilloraHttp'), args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output += d;
      if (output.includes('listening')) resolve();
    });
    child.stderr.on('data', (d) => { output += d; });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('server ended (' + code + '): ' + output)));
  });
  return { child, program, output: () => output, filesDir: path.join(program, 'files') + '/', dataDir: fullEnv.QUILLORA_DATA_DIR };
}

// Ends a process this test started and resolves once it is gone.
function stopProgram(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

const chromiumFlags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Headless chromium with a fresh profile in profileDir. Chromium refuses its
// sandbox as root; that switch changes no certificate or origin check.
// options: args (further switches), ignoreHTTPSErrors.
function launchChromium(chromium, profileDir, { args: extra = [], ignoreHTTPSErrors = false } = {}) {
  const args = chromiumFlags.concat(extra);
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors,
    args,
  });
}

// A temporary folder for one run and what the run started in it; end() stops
// those in reverse order of starting and removes the folder.
class TestRun {
  constructor(prefix) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.enders = [];
  }

  // fn runs at end(), before whatever was registered earlier.
  onEnd(fn) {
    this.enders.push(fn);
  }

  async startProgram(binary, port, options) {
    const started = await startProgram(binary, this.root, port, options);
    this.onEnd(() => stopProgram(started.child));
    return started;
  }

  async listen(srv) {
    await listenOnLoopback(srv);
    this.onEnd(() => { srv.close(); });
    return srv;
  }

  async launchChromium(chromium) {
    const context = await launchChromium(chromium, path.join(this.root, 'chromium-profile'));
    this.onEnd(() => context.close());
    return context;
  }

  // Everything is ended even when one of them fails; the first failure is
  // thrown afterwards.
  async end() {
    let failure = null;
    while (this.enders.length) {
      try {
        await this.enders.pop()();
      } catch (e) {
        if (!failure) failure = e;
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
    if (failure) throw failure;
  }
}

// Calls a function of QLSIGN.JS on the page and waits for its callback (a
// guard of 30 s turns a reply that never comes into a failure, not a hang).
function callScript(page, name, args) {
  return page.evaluate(([name, args]) => new Promise((resolve) => {
    const guard = setTimeout(() => resolve({ noReply: true }), 30000);
    qlsign.callback = (r) => { clearTimeout(guard); resolve(r); };
    qlsign[name].apply(qlsign, args);
  }), [name, args]);
}

// Fetches a URL from the page (across origins); its bytes, or null unless 200.
async function fetchFromPage(page, url) {
  const r = await page.evaluate(async (url) => {
    const res = await fetch(url);
    return { status: res.status, bytes: Array.from(new Uint8Array(await res.arrayBuffer())) };
  }, url);
  return r.status === 200 ? Buffer.from(r.bytes) : null;
}

// Runs the script's main; an exception ends it with code 2.
function runMain(main) {
  main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(2);
  });
}

module.exports = {
  loadChromium, canonical, results, freePort, listenOnLoopback, programArgument, startProgram, stopProgram,
  launchChromium, TestRun, runMain, callScript, fetchFromPage,
};
