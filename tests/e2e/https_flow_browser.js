// The integrator's flow over HTTPS, in chromium and firefox-esr: a shop's page
// on a public HTTPS origin has the local server sign a document that the
// component fetches from the server's own HTTPS port, then upload the signed
// document to the server's own https /upload. Each browser trusts the
// program's CA and the shop's certificate as a user's browser does after the
// HTTPS switch, and treats the shop as public (chromium's
// --ip-address-space-overrides, firefox's network.lna.address_space.public.override),
// so its local-network question decides: asked and allowed, the flow works;
// refused, the page's script cannot load and it learns the server is "offline".
// The stored upload is checked with pdfsig.
//
// Usage: node https_flow_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM (default /usr/bin/chromium), FIREFOX.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const harness = require('./harness');
const { launchFirefox } = require('./firefox');

const chromium = harness.loadChromium();
const { check, same, finish } = harness.results();
const source = path.resolve(__dirname, '..', '..');

// The shop's page: the client script from the server's HTTPS port, then sign
// the server's own sample (fetched by the component over HTTPS) and upload
// the result to the server's https /upload as `uploadName`.
function shopPage(tls, uploadName) {
  const base = 'https://localhost:' + tls;
  return `<!doctype html><html><head><script>window.result = null;</script>
<script src="${base}/files/QLSIGN.JS" onerror="window.result = { scriptBlocked: true }"></script></head><body><script>
function call(name, args) {
  return new Promise(function (resolve) { qlsign.callback = resolve; qlsign[name].apply(qlsign, args); });
}
async function run() {
  qlsign.extraParams = 'ManagedCertificate=Demo Signer;';
  qlsign.certificatePassword = 'demo';
  const signed = await call('sign', ['${base}/files/demo/sample.pdf', 'sample.pdf', '', '', -1]);
  qlsign.extraParams = '';
  qlsign.certificatePassword = '';
  const uploaded = signed.success
    ? await call('uploadSignedDocumentFromMemory', ['${base}/upload', '${uploadName}', false]) : {};
  window.result = { signed: [signed.success, signed.errorMessage, signed.errorCode],
                    signedDocument: (signed.signedDocument || '').replace(/:\\d+\\//, ':PORT/'),
                    uploaded: [uploaded.success, uploaded.errorMessage, uploaded.errorCode] };
}
qlHttpServerOfflineCallback = function () { window.result = { offline: true }; };
if (window.qlsign) run();
</script></body></html>`;
}

const kWorked = {
  signed: [true, '', 0],
  signedDocument: 'https://localhost:PORT/files/memory/signeddocument.pdf',
  uploaded: [true, '', 0],
};

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// pdfsig's verdict on the stored upload.
function checkStored(file, who) {
  let report = 'not stored';
  if (fs.existsSync(file)) {
    try {
      report = execFileSync('pdfsig', [file]).toString();
    } catch (e) {
      report = String(e.stdout || e);
    }
  }
  check(/Signer Certificate Common Name: Demo Signer/.test(report) && /Signature is Valid\./.test(report),
    who + ': the upload stored in files/ is signed, pdfsig says valid\n' + report);
}

// The shop's server certificate for 127.0.0.1, from a CA of its own (Firefox
// refuses a CA's certificate as a server's).
function shopCertificate(dir) {
  const f = (name) => path.join(dir, name);
  const quiet = { stdio: 'ignore' };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('shop-ca.key'),
    '-out', f('shop-ca.pem'), '-days', '2', '-subj', '/CN=Shop Test CA'], quiet);
  execFileSync('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('shop.key'), '-out', f('shop.csr'),
    '-subj', '/CN=127.0.0.1'], quiet);
  fs.writeFileSync(f('shop.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  execFileSync('openssl', ['x509', '-req', '-in', f('shop.csr'), '-CA', f('shop-ca.pem'), '-CAkey', f('shop-ca.key'),
    '-CAcreateserial', '-out', f('shop.pem'), '-days', '2', '-extfile', f('shop.ext')], quiet);
  return { key: f('shop.key'), cert: f('shop.pem'), ca: f('shop-ca.pem') };
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-httpsflow-');
  const plain = await harness.freePort();
  let tls = await harness.freePort();
  while (tls === plain) tls = await harness.freePort();
  try {
    const { key, cert, ca: shopCa } = shopCertificate(run.root);
    const shop = await run.listen(https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
      (req, res) => {
        const who = new URL(req.url, 'https://x').searchParams.get('who') || 'page';
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(shopPage(tls, 'shop-signed-' + who + '.pdf'));
      }));
    const shopOrigin = 'https://127.0.0.1:' + shop.address().port;
    const server = await run.startProgram(binary, plain, {
      origins: [shopOrigin],
      env: { HOME: path.join(run.root, 'home') },
      prepare: (program) => {
        execFileSync(path.join(source, 'tools', 'make-demo'), [program], { stdio: 'ignore' });
        const ini = path.join(program, 'Setting.ini');
        fs.writeFileSync(ini, fs.readFileSync(ini, 'latin1').replace('[HTTPSERVER]\r\n',
          '[HTTPSERVER]\r\nSSLEnabled=1\r\nDefaultPortHTTP=' + plain + '\r\nDefaultPortHTTPS=' + tls + '\r\n'));
      },
    });
    // The user installed the demonstration certificate earlier (a local
    // program's call on the plain port).
    const installed = await get('http://127.0.0.1:' + plain + '/installmanagedcertificate?c=' +
      encodeURIComponent(path.join(server.program, 'demo', 'demo-signer.p12')) + '&p=demo');
    check(installed.includes('"success":true'), 'the demonstration certificate is installed ' + installed);
    const ca = path.join(server.program, 'certs', 'ca.cer');
    check(fs.existsSync(ca), 'the HTTPS start made the local CA');

    // chromium: the user's NSS database holds the CA (what the HTTPS switch
    // puts there) and the shop's certificate.
    const home = path.join(run.root, 'chromium-home');
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-N', '-d', 'sql:' + nssdb, '--empty-password']);
    for (const [name, file] of [['local CA', ca], ['shop CA', shopCa]])
      execFileSync('certutil', ['-A', '-d', 'sql:' + nssdb, '-n', name, '-t', 'C,,', '-i', file]);
    const savedHome = process.env.HOME;
    process.env.HOME = home;
    const context = await harness.launchChromium(chromium, path.join(run.root, 'chromium-profile'), {
      args: ['--ip-address-space-overrides=' + shopOrigin.replace('https://', '') + '=public'],
    });
    process.env.HOME = savedHome;
    run.onEnd(() => context.close());
    await context.grantPermissions(['local-network-access']);
    const page = await context.newPage();
    await page.goto(shopOrigin + '/?who=chromium');
    await page.waitForFunction(() => window.result !== null, null, { timeout: 90000 });
    same(await page.evaluate(() => window.result), kWorked,
      'chromium: the public HTTPS page signs the HTTPS document and uploads to the https /upload');
    checkStored(path.join(server.filesDir, 'shop-signed-chromium.pdf'), 'chromium');

    // firefox-esr: its profile holds the same two; its local-network
    // question answered by the profile's default for the permission.
    for (const [answer, expected] of [[2, { scriptBlocked: true }], [1, kWorked]]) {
      const who = 'firefox-' + (answer === 1 ? 'allowed' : 'refused');
      const firefox = await launchFirefox(path.join(run.root, who), undefined, {
        trust: [ca, shopCa],
        prefs: {
          'network.lna.address_space.public.override': shopOrigin.replace('https://', ''),
          'permissions.default.loopback-network': answer,
          'permissions.default.local-network': answer,
        },
      });
      try {
        firefox.start(shopOrigin + '/?who=' + who);
        await firefox.waitFor('window.result !== null && window.result !== undefined', 90000);
        const seen = await firefox.execute('return window.result');
        same(seen.offline ? { scriptBlocked: true } : seen, expected, who + ': ' + JSON.stringify(seen));
        if (answer === 1) checkStored(path.join(server.filesDir, 'shop-signed-' + who + '.pdf'), who);
        else check(!fs.existsSync(path.join(server.filesDir, 'shop-signed-' + who + '.pdf')), who + ': nothing uploaded');
      } finally {
        await firefox.close();
      }
    }
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
