// The bridge in a real browser: Debian's chromium, driven by playwright-core,
// opens a page under 127.0.0.1 that loads QLSIGN.JS from the server under
// localhost, and checks every function of the script against the requests the
// browser sends and the replies the page's callback receives; the session-id
// lines; the offline callback; a memory file fetched across origins; and a
// file posted with FormData to /upload landing in FilesDir byte for byte.
//
// Usage: node bridge_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM (default /usr/bin/chromium).
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const harness = require('./harness');

const chromium = harness.loadChromium();
const { check, same, finish } = harness.results();

// Test pages under 127.0.0.1: /page?sid=... loads the script from localhost.
function startPageServer(run, serverPort) {
  return run.listen(http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/page') {
      res.writeHead(404);
      return res.end();
    }
    const sid = url.searchParams.get('sid');
    const src = 'http://localhost:' + serverPort + '/files/QLSIGN.JS' +
      (sid === null ? '' : '?sessionid=' + encodeURIComponent(sid));
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><head><script>\n' +
      'window.online = 0; window.offline = 0; window.reloaded = []; window.replies = [];\n' +
      'function qlHttpServerOnlineCallback() { window.online++; }\n' +
      'function reloadScript(p) { window.reloaded.push(p === undefined ? "none" : p); }\n' +
      '</script><script src="' + src + '"></script><script>\n' +
      'if (window.qlsign) {\n' +
      '  qlsign.callback = function (r) { window.replies.push(r); };\n' +
      '  qlHttpServerOfflineCallback = function () { window.offline++; };\n' +
      '}\n</script></head><body>test page</body></html>');
  }));
}

// Calls a function of the script and waits for its callback (a guard of 30 s
// turns a reply that never comes into a failure instead of a hang).
function callScript(page, name, args) {
  return page.evaluate(([name, args]) => new Promise((resolve) => {
    const guard = setTimeout(() => resolve({ noReply: true }), 30000);
    qlsign.callback = (r) => { clearTimeout(guard); resolve(r); };
    let token;
    if (args.length && args[0] && args[0].__token) {
      token = new QlcertificateToken();
      Object.assign(token, args[0].fields);
      args = [token];
    }
    qlsign[name].apply(qlsign, args);
  }), [name, args]);
}

// "key=value" pairs of a URL's query, in order, values as sent.
function queryPairs(url) {
  const q = url.indexOf('?');
  if (q < 0) return [];
  return url.slice(q + 1).split('&').map((kv) => {
    const eq = kv.indexOf('=');
    return eq < 0 ? [kv, ''] : [kv.slice(0, eq), kv.slice(eq + 1)];
  });
}

// What the script sends for a value: escape, with "+" written as %2B.
const E = (v) => escape(v).replace(/\+/g, '%2B');
const fields = {
  templateUrl: 'http://t.example/tpl x.xml',
  uploadSoapRequest: '<s a="1">&</s>',
  uploadSoapAction: 'urn:act#1',
  uploadSoapContentType: 'text/xml; charset=utf-8',
  uploadPostFieldName: 'fld',
  uploadMethod: 'PUT',
  documentSchema: 'schema1',
  extraParams: 'k:v',
};
const soap = [['usr', E(fields.uploadSoapRequest)], ['usa', E(fields.uploadSoapAction)],
  ['usc', E(fields.uploadSoapContentType)]];
const upUrl = 'http://127.0.0.1:1/up load?x=1';

function commandTable(pagePort) {
  const dl = 'http://127.0.0.1:' + pagePort + '/no such.pdf';
  return [
    ['version', [], '/version', []],
    ['sign', [dl, 'in.pdf', upUrl, 'out.pdf', 3], '/sign',
      [['f', E(dl)], ['a', '3'], ['df', 'in.pdf'], ['t', E(fields.templateUrl)], ['s', 'schema1'],
        ['u', E(upUrl)], ...soap, ['uf', 'out.pdf'], ['upfn', 'fld'], ['um', 'PUT'], ['e', E('k:v')]]],
    ['sign', [dl, undefined, undefined, undefined, '2'], '/sign',
      [['f', E(dl)], ['a', '-1'], ['df', ''], ['t', E(fields.templateUrl)], ['s', 'schema1'],
        ['u', ''], ...soap, ['uf', ''], ['upfn', 'fld'], ['um', 'PUT'], ['e', E('k:v')]]],
    ['readers', [true, 0], '/readers', [['l', '1'], ['s', '0']]],
    ['installManagedCertificate', ['none.p12', 'pw'], '/installmanagedcertificate',
      [['c', 'none.p12'], ['p', 'pw']]],
    ['uninstallManagedCertificate', ['nosuch'], '/uninstallmanagedcertificate', [['n', 'nosuch']]],
    ['tabletStatusById', [1386, 'x'], '/tabletstatusbyid', [['v', '1386'], ['p', '0']]],
    ['clearMemory', [], '/clearmemory', []],
    ['loadDocumentInMemory', ['/no/x y.pdf'], '/loaddocumentinmemory', [['f', E('/no/x y.pdf')]]],
    ['isDocumentInMemory', [], '/isdocumentinmemory', []],
    ['uploadSignedDocumentFromMemory', [upUrl, 'sd.pdf', true], '/uploadsigneddocumentfrommemory',
      [['u', E(upUrl)], ['uf', 'sd.pdf'], ...soap, ['upfn', 'fld'], ['um', 'PUT'], ['uz', '1']]],
    ['readSignedDocumentArray', [], '/readsigneddocumentarray', []],
    ['readDocumentArray', [], '/readdocumentarray', []],
    ['uploadSignedDocumentFlatFromMemory', [upUrl, 'f.pdf'], '/uploadsigneddocumentflatfrommemory',
      [['u', E(upUrl)], ['uf', 'f.pdf'], ...soap, ['upfn', 'fld'], ['um', 'PUT'], ['uz', '0']]],
    ['readSignedDocumentFlatArray', [], '/readsigneddocumentflatarray', []],
    ['uploadSpecimensFromMemory', [upUrl, 'sp.zip'], '/uploadspecimensfrommemory',
      [['u', E(upUrl)], ['uf', 'sp.zip'], ...soap, ['upfn', 'fld'], ['um', 'PUT']]],
    ['getCertificates', [], '/getcertificates', [['ci', '-1'], ['cn', ''], ['rn', ''], ['un', '']]],
    ['getCertificates',
      [{ __token: true, fields: { certificateIndex: 2, certificateName: 'A B', readerName: 'rdr',
        userName: 'me', password: 'pass-secret', otp: 'otp-secret' } }],
      '/getcertificates', [['ci', '2'], ['cn', 'A%20B'], ['rn', 'rdr'], ['un', 'me']]],
    ['displayManager', ['3', 'http://i/x y.png', 1], '/displaymanager',
      [['a', '3'], ['i', E('http://i/x y.png')], ['ad', '1']]],
    ['getSupportedTablets', [false], '/getsupportedtablets', [['c', '0']]],
    ['showDocumentToTheSigner', ['/no/doc.pdf', 'pw', true, 'OK', 'Cancel'], '/showdocumenttothesigner',
      [['f', E('/no/doc.pdf')], ['p', 'pw'], ['bo', 'OK'], ['bc', 'Cancel'], ['pm', '1']]],
    ['selectSignaturePosition', ['/no/doc.pdf'], '/selectsignatureposition',
      [['f', E('/no/doc.pdf')], ['p', '']]],
    ['verifyDevice', ['rdr', '1234'], '/verifydevice', [['r', 'rdr'], ['p', '1234']]],
    ['turnOffAllSecondaryMonitors', [], '/turnoffallsecondarymonitors', []],
    ['turnOnAllSecondaryMonitors', [], '/turnonallsecondarymonitors', []],
    ['settingShowUI', [], '/settingshowui', []],
  ];
}

const required = [
  ['sign', [], 'pdf required'],
  ['sign', [''], 'pdf required'],
  ['uninstallManagedCertificate', [], 'certificate name required'],
  ['loadDocumentInMemory', [], 'file required'],
  ['uploadSignedDocumentFromMemory', [], 'upload url required'],
  ['uploadSignedDocumentFlatFromMemory', [], 'upload url required'],
  ['uploadSpecimensFromMemory', [], 'upload url required'],
  ['showDocumentToTheSigner', [], 'pdf required'],
  ['selectSignaturePosition', [], 'pdf required'],
];

async function checkFunctions(page, port, pagePort, scriptRequests) {
  same(await page.evaluate(() => [typeof addScript, typeof is_int, typeof QlcertificateToken,
    typeof Qlsign, typeof qlsign, typeof qlsigncallback, qlHttpServerOfflineCallback !== null,
    loadqlsign]), ['function', 'function', 'function', 'function', 'object', 'function', true, null],
  'script globals');
  await page.evaluate((f) => Object.assign(qlsign, f), fields);
  const base = 'http://localhost:' + port;
  for (const [name, args, route, pairs] of commandTable(pagePort)) {
    const before = scriptRequests.length;
    const reply = await callScript(page, name, args);
    const sent = scriptRequests.slice(before);
    check(sent.length === 1, name + ' sends one request');
    if (!sent.length) continue;
    const url = sent[0];
    check(url.startsWith(base + route + '?'), name + ' goes to ' + route + ' (' + url + ')');
    const got = queryPairs(url);
    const rnd = got.pop();
    same(got, pairs, name + ' query keys, order and values');
    check(rnd[0] === 'rnd' && Number(rnd[1]) >= 0 && Number(rnd[1]) < 1, name + ' ends with rnd');
    check(!url.includes('secret'), name + ' sends no token password or otp');
    check(typeof reply.success === 'boolean' && typeof reply.errorCode === 'number' &&
      typeof reply.errorMessage === 'string', name + ' callback receives the reply ' +
      JSON.stringify(reply).slice(0, 120));
  }
  const version = await callScript(page, 'version', []);
  check(version.success === true && version.successMessage !== '', 'version reply has the version');

  for (const [name, args, message] of required) {
    const before = scriptRequests.length;
    const reply = await callScript(page, name, args);
    same(reply, { success: false, errorMessage: message }, name + '(' + args.join() + ') calls back');
    await callScript(page, 'version', []);  // anything sent meanwhile is seen by now
    same(scriptRequests.slice(before).map((u) => new URL(u).pathname), ['/version'],
      name + ' without its argument sends nothing');
  }
  same(await page.evaluate(() => [is_int(3), is_int(3.5), is_int('3'), is_int(-2)]),
    [true, false, false, true], 'is_int');
}

// A fetch with a JSON body is preflighted; the answer must allow its header.
async function checkPreflightedFetch(page, port) {
  const r = await page.evaluate(async (port) => {
    try {
      const res = await fetch('http://localhost:' + port + '/version', { method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Page-Trace': '1' }, body: '{}' });
      return { status: res.status, text: await res.text() };
    } catch (e) {
      return { error: String(e) };
    }
  }, port);
  check(r.status === 200 && /^qlsigncallback\(\{.*"success":true/.test(r.text || ''),
    'preflighted fetch with a JSON body reaches the server ' + JSON.stringify(r).slice(0, 160));
}

function statusOf(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
}

async function checkUploadAndMemory(page, port, filesDir) {
  // Every byte value, and lines that look like a boundary.
  const data = Buffer.alloc(300 * 1024 + 17);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7 + (i >> 9)) & 255;
  Buffer.from('\r\n------WebKitFormBoundary\r\n--\r\n').copy(data, 5000);
  const upload = (name, bytes) => page.evaluate(async ([port, name, bytes]) => {
    const form = new FormData();
    form.append('note', 'plain field first');
    form.append('file', new Blob([new Uint8Array(bytes)]), name);
    const r = await fetch('http://localhost:' + port + '/upload', { method: 'POST', body: form });
    return { status: r.status, reply: await r.json() };
  }, [port, name, Array.from(bytes)]);

  const r = await upload('e2e upload.bin', data);
  same(r.status, 200, 'upload status');
  same(r.reply, { files: [null, { file: filesDir + 'e2e upload.bin' }], success: true },
    'upload reply with a null for the plain field');
  const stored = fs.existsSync(filesDir + 'e2e upload.bin') ? fs.readFileSync(filesDir + 'e2e upload.bin') : null;
  check(stored !== null && stored.equals(data), 'uploaded file lands in FilesDir byte for byte');

  const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n'), data.subarray(0, 4096), Buffer.from('\n%%EOF\n')]);
  const up = await upload('memory.pdf', pdf);
  const loaded = await callScript(page, 'loadDocumentInMemory', [up.reply.files[1].file]);
  check(loaded.success === true, 'document loaded into memory ' + JSON.stringify(loaded));
  const fetched = await page.evaluate(async (port) => {
    const r = await fetch('http://localhost:' + port + '/files/memory/document.pdf');
    return { status: r.status, bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
  }, port);
  // A cross-origin fetch only succeeds when the server allowed the page's origin.
  same(fetched.status, 200, 'memory file fetched across origins');
  check(Buffer.from(fetched.bytes).equals(pdf), 'memory file holds the document bytes');
  await callScript(page, 'clearMemory', []);
  same(await statusOf('http://localhost:' + port + '/files/memory/document.pdf'), 404,
    'memory file after clearMemory');
}

// Resolves once another process holds the file's lock.
async function heldByOther(file) {
  for (;;) {
    try {
      execFileSync('flock', ['-n', '-s', file, 'true'], { stdio: 'ignore' });
    } catch (e) {
      return;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function checkSessionIds(context, pagePort, dataDir) {
  // A foreign instance's session file, held the way a running instance holds it.
  const folder = path.join(dataDir, 'Quillora', 'qlhttp');
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'foreign-1.ini');
  // The port it names is served (by this account), as a running instance's is.
  const listener = require('net').createServer();
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const foreignPort = listener.address().port;
  fs.writeFileSync(file, 'http=' + foreignPort + '\r\nhttps=5003\r\n');
  const holder = spawn('flock', ['-x', file, 'sleep', '300'], { stdio: 'ignore' });
  try {
    await heldByOther(file);
    const cases = [
      [null, { online: 0, reloaded: [], qlsign: 'object' }],
      ['@NULL', { online: 1, reloaded: [], qlsign: 'object' }],
      ['foreign-1', { online: 0, reloaded: [foreignPort], qlsign: 'undefined' }],
      ['nobody', { online: 0, reloaded: ['none'], qlsign: 'undefined' }],
    ];
    for (const [sid, expected] of cases) {
      const page = await context.newPage();
      await page.goto('http://127.0.0.1:' + pagePort + '/page' + (sid === null ? '' : '?sid=' + sid));
      same(await page.evaluate(() => ({ online: window.online, reloaded: window.reloaded,
        qlsign: typeof window.qlsign })), expected, 'sessionid ' + sid);
      await page.close();
    }
  } finally {
    holder.kill();
    listener.close();
  }
}

async function checkOffline(page, child) {
  await harness.stopProgram(child);
  const result = await page.evaluate(() => new Promise((resolve) => {
    const guard = setTimeout(() => resolve('no callback'), 30000);
    qlsign.callback = () => { clearTimeout(guard); resolve('reply'); };
    qlHttpServerOfflineCallback = () => { clearTimeout(guard); resolve('offline'); };
    qlsign.version();
  }));
  same(result, 'offline', 'qlHttpServerOfflineCallback fires when the server is down');
  same(await page.evaluate(() => document.head.querySelectorAll('script[src*="/version"]').length), 0,
    'failed script element removed');
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-');
  const port = await harness.freePort();
  try {
    const pages = await startPageServer(run, port);
    const pagePort = pages.address().port;
    const server = await run.startProgram(binary, port, { env: {
      XDG_DATA_HOME: path.join(run.root, 'xdg-data'),
      XDG_CONFIG_HOME: path.join(run.root, 'xdg-config'),
      HOME: run.root,
    }, origins: ['http://127.0.0.1:' + pagePort] });
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    const scriptRequests = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'script' && r.url().startsWith('http://localhost:' + port + '/') &&
        !r.url().includes('QLSIGN.JS')) scriptRequests.push(r.url());
    });
    await page.goto('http://127.0.0.1:' + pagePort + '/page');
    check(await page.evaluate(() => typeof qlsign === 'object'), 'page under 127.0.0.1 loads QLSIGN.JS from localhost');

    await checkFunctions(page, port, pagePort, scriptRequests);
    await checkUploadAndMemory(page, port, server.filesDir);
    await checkPreflightedFetch(page, port);
    await checkSessionIds(context, pagePort, server.dataDir);
    await checkOffline(page, server.child);
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
