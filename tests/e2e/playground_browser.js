// The playground page as a newcomer gets it: a program folder prepared by
// tools/prepare-program (what tools/run does), the demonstration profile with
// the simulated signer, and chromium clicking through the page: version,
// certificates, one click from open to a real signature with the
// demonstration certificate (the page's own check beside pdfsig's), the
// simulated tablet (specimen pictures shown, signed document linked), read
// back, upload to the server's own /upload, install the demo PKCS#12. Then
// firefox-esr: the same one click to a signature pdfsig reports valid.
//
// Usage: node playground_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM; QL_SCREENSHOT (where the screenshot after signing
// goes; the firefox one beside it, "-firefox" before ".png").
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const harness = require('./harness');
const { launchFirefox } = require('./firefox');

const chromium = harness.loadChromium();
const { check, same, sameBytes, finish } = harness.results();
const source = path.resolve(__dirname, '..', '..');

// Clicks a button and waits until the page shows the reply it got.
async function click(page, id) {
  await page.click('#' + id);
  await page.waitForFunction(() => !document.querySelector('#reply').textContent.includes('waiting...') &&
    !document.querySelector('button').disabled, null, { timeout: 60000 });
  const text = await page.textContent('#reply');
  const json = text.slice(text.indexOf('\n') + 1);
  try {
    return JSON.parse(json);
  } catch (e) {
    return { unreadable: text };
  }
}

// pdfsig's report of the signed document: one signature, valid, by the demo signer.
function checkPdfsig(bytes, dir, who) {
  if (!bytes) return check(false, who + ': the signed document could not be fetched');
  const file = path.join(dir, who + '-signed.pdf');
  fs.writeFileSync(file, bytes);
  let report = '';
  try {
    report = execFileSync('pdfsig', [file]).toString();
  } catch (e) {
    report = String(e.stdout || e);
  }
  check(/Signer Certificate Common Name: Demo Signer/.test(report) && /Signature is Valid\./.test(report),
    who + ': pdfsig reports the signature valid\n' + report);
}

// The bytes at an http URL of the server, or null unless 200.
function fetchBytes(url) {
  return new Promise((resolve) => {
    require('http').get(url, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve(res.statusCode === 200 ? Buffer.concat(parts) : null));
    }).on('error', () => resolve(null));
  });
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-play-');
  const port = await harness.freePort();
  try {
    const server = await run.startProgram(binary, port, {
      env: { XDG_DATA_HOME: path.join(run.root, 'xdg'), HOME: run.root },
      prepare: (program) => execFileSync(path.join(source, 'tools', 'prepare-program'), [program, binary]),
    });
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    await page.goto('http://localhost:' + port + '/files/index.html');
    await page.waitForFunction(() => document.querySelector('#status').textContent !== 'asking...');
    same(await page.textContent('#status'), 'Quillora built-in component 1.0', 'page shows the component version');

    const version = await click(page, 'version');
    same([version.success, version.successMessage], [true, 'Quillora built-in component 1.0'], 'version reply');
    const certs = await click(page, 'certificates');
    check(certs.success === true && JSON.stringify(certs).includes('Demo Signer'),
      'certificates list the demo card ' + JSON.stringify(certs).slice(0, 200));

    // One click: install the demonstration PKCS#12 (path and password filled
    // in), sign with it, and the page's check of the signature.
    same(await page.inputValue('#p12'), path.join(server.program, 'demo', 'demo-signer.p12'),
      'the demo PKCS#12 is filled in');
    await page.click('#signDemo');
    await page.waitForFunction(() => document.querySelector('#verdict').dataset.valid, null, { timeout: 60000 });
    const verdict = await page.textContent('#verdict');
    check(/Signer Certificate Common Name: Demo Signer/.test(verdict) && /Signature is Valid\./.test(verdict) &&
      /Signing Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d/.test(verdict), 'the page says: ' + verdict);
    if (process.env.QL_SCREENSHOT) await page.screenshot({ path: process.env.QL_SCREENSHOT, fullPage: true });
    const demoLink = await page.getAttribute('#link-signedDocument', 'href');
    const demoSigned = demoLink ? await harness.fetchFromPage(page, demoLink) : null;
    checkPdfsig(demoSigned, run.root, 'chromium');
    // The page's check is a check: a byte changed inside the signed range fails it.
    const tampered = await page.evaluate(async (url) => {
      const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
      bytes[200] ^= 1;
      return checkPdfSignature(bytes);
    }, demoLink);
    same([tampered.valid, tampered.reason], [false, 'The document was changed after it was signed'],
      'a changed document is not valid to the page');

    const signed = await click(page, 'sign');
    check(signed.success === true && signed.specimens && signed.specimens.length === 2,
      'sign succeeds with two specimens ' + JSON.stringify(signed).slice(0, 300));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#pictures img'))
      .every((img) => img.complete), null, { timeout: 30000 });
    same(await page.$$eval('#pictures img', (imgs) => imgs.map((i) => [i.alt, i.naturalWidth > 0])),
      [['Signature1.bmp', true], ['Signature2.bmp', true], ['Photo2.jpg', true]],
      'specimens are shown as pictures');
    const link = await page.getAttribute('#link-signedDocument', 'href');
    const fetched = link ? await page.evaluate(async (url) => Array.from(new Uint8Array(
      await (await fetch(url)).arrayBuffer())), link) : [];
    const signedFile = fs.readFileSync(path.join(server.program, 'demo', 'signed.pdf'));
    sameBytes(Buffer.from(fetched), signedFile, 'the signed document link serves the signed document');
    same(await page.textContent('#verdict'), '', 'the tablet path shows no signature check');

    const back = await click(page, 'readback');
    same([back.success, back.content], [true, '[' + signedFile.length + ' bytes]'],
      'read back shows the signed document by its size');
    const upload = await click(page, 'upload');
    check(upload.success === true, 'upload to the server\'s own /upload ' + JSON.stringify(upload));
    const stored = path.join(server.filesDir, 'signed-demo.pdf');
    sameBytes(fs.existsSync(stored) ? fs.readFileSync(stored) : null, signedFile, 'uploaded file is stored');

    await page.fill('#p12', path.join(server.program, 'demo', 'demo-signer.p12'));
    const installed = await click(page, 'install');
    check(installed.success === true, 'the demo PKCS#12 installs ' + JSON.stringify(installed));
    check(!(await page.textContent('#reply')).includes('"demo"'), 'the password is not shown back');

    // The same one click in firefox-esr.
    const firefox = await launchFirefox(path.join(run.root, 'ff'));
    run.onEnd(() => firefox.close());
    firefox.start('http://localhost:' + port + '/files/index.html');
    await firefox.waitFor('document.querySelector("#status") && document.querySelector("#status").textContent !== "asking..."');
    await firefox.click('#signDemo');
    await firefox.waitFor('document.querySelector("#verdict").dataset.valid', 60000);
    const ffVerdict = await firefox.execute('return document.querySelector("#verdict").textContent');
    check(/Demo Signer/.test(ffVerdict) && /Signature is Valid\./.test(ffVerdict), 'firefox: the page says: ' + ffVerdict);
    if (process.env.QL_SCREENSHOT) await firefox.screenshot(process.env.QL_SCREENSHOT.replace(/\.png$/, '') + '-firefox.png');
    const ffLink = await firefox.execute('return document.querySelector("#link-signedDocument").href');
    checkPdfsig(await fetchBytes(ffLink), run.root, 'firefox');
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
