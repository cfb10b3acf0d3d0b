// A page on a public HTTPS origin calling the local server, as chromium's
// Local Network Access sees it: the page's address is made public with
// --ip-address-space-overrides, so loading the client script from localhost
// is blocked (the page sees its script fail) until the user's permission is
// granted, and then the call works.
//
// Usage: node local_network_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM (default /usr/bin/chromium).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const path = require('path');
const harness = require('./harness');

const chromium = harness.loadChromium();
const { same, finish } = harness.results();

// The shop's page: loads QLSIGN.JS from the local server and asks its version.
function shopPage(port) {
  return '<!doctype html><html><head><script>window.result = null;</script>' +
    '<script src="http://localhost:' + port + '/files/QLSIGN.JS" ' +
    'onerror="window.result = { scriptBlocked: true }"></script></head><body><script>\n' +
    'if (window.qlsign) {\n' +
    '  qlsign.callback = function (r) { window.result = { success: r.success, version: r.successMessage }; };\n' +
    '  qlHttpServerOfflineCallback = function () { window.result = { offline: true }; };\n' +
    '  qlsign.version();\n' +
    '}\n</script></body></html>';
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-lna-');
  const port = await harness.freePort();
  try {
    const key = path.join(run.root, 'shop.key');
    const cert = path.join(run.root, 'shop.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '2', '-subj', '/CN=shop.example'], { stdio: 'ignore' });
    const shop = await run.listen(https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
      (req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(shopPage(port));
      }));
    const shopAddress = '127.0.0.1:' + shop.address().port;
    await run.startProgram(binary, port, { origins: ['https://' + shopAddress] });
    const cases = [
      ['without the permission', [], { scriptBlocked: true }],
      ['with local-network-access granted', ['local-network-access'],
        { success: true, version: 'Quillora built-in component 1.0' }],
    ];
    for (const [name, permissions, expected] of cases) {
      const context = await harness.launchChromium(chromium, path.join(run.root, 'profile-' + permissions.length), {
        args: ['--ip-address-space-overrides=' + shopAddress + '=public'],
        // The shop's own certificate is not what this test is about.
        ignoreHTTPSErrors: true,
      });
      try {
        if (permissions.length) await context.grantPermissions(permissions);
        const page = await context.newPage();
        await page.goto('https://' + shopAddress + '/');
        await page.waitForFunction(() => window.result !== null, null, { timeout: 60000 });
        same(await page.evaluate(() => window.result), expected, 'public HTTPS page ' + name);
      } finally {
        await context.close();
      }
    }
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
