// Signing with a managed certificate in a real browser: Debian's chromium,
// driven by playwright-core, opens a page under 127.0.0.1 that loads
// QLSIGN.JS from the real program under localhost. The page installs a
// PKCS#12 file made with the openssl command, names it in the script's extra
// parameters and gives its password in certificatePassword; the signed
// document fetched from its memory URL is verified by pdfsig and qpdf, and
// the password shows up in no log line.
//
// Usage: node certificate_signing_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM (default /usr/bin/chromium).
'use strict';
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const harness = require('./harness');
const { callScript, fetchFromPage } = harness;

const chromium = harness.loadChromium();
const { check, same, finish } = harness.results({ ignoreMemberOrder: true });

const password = 'Key-e2e.Secret9';

// One page with a line of text and a right cross-reference table.
function onePagePdf() {
  const content = 'BT /F1 24 Tf 72 700 Td (Browser contract) Tj ET';
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R ' +
      '/Resources << /Font << /F1 5 0 R >> >> >>',
    '<< /Length ' + content.length + ' >>\nstream\n' + content + '\nendstream',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  let pdf = '%PDF-1.7\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(pdf.length);
    pdf += (i + 1) + ' 0 obj\n' + o + '\nendobj\n';
  });
  const xref = pdf.length;
  pdf += 'xref\n0 ' + (objects.length + 1) + '\n0000000000 65535 f \n';
  for (const o of offsets) pdf += String(o).padStart(10, '0') + ' 00000 n \n';
  pdf += 'trailer\n<< /Size ' + (objects.length + 1) + ' /Root 1 0 R >>\nstartxref\n' + xref + '\n%%EOF\n';
  return Buffer.from(pdf, 'latin1');
}

function makePkcs12(dir) {
  const key = path.join(dir, 'signer.key.pem');
  const cert = path.join(dir, 'signer.cert.pem');
  const p12 = path.join(dir, 'signer.p12');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30',
    '-subj', '/CN=Browser Signer', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  execFileSync('openssl', ['pkcs12', '-export', '-in', cert, '-inkey', key, '-out', p12,
    '-passout', 'pass:' + password], { stdio: 'ignore' });
  return p12;
}

function startPageServer(run, serverPort) {
  return run.listen(http.createServer((req, res) => {
    if (req.url !== '/page') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><head>' +
      '<script src="http://localhost:' + serverPort + '/files/QLSIGN.JS"></script>' +
      '</head><body>certificate signing page</body></html>');
  }));
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-certsign-');
  const port = await harness.freePort();
  try {
    const p12 = makePkcs12(run.root);
    const document = onePagePdf();
    let documentPath;
    let logFolder;
    const pages = await startPageServer(run, port);
    const server = await run.startProgram(binary, port, {
      origins: ['http://127.0.0.1:' + pages.address().port],
      prepare: (program) => {
        documentPath = path.join(program, 'contract.pdf');
        fs.writeFileSync(documentPath, document);
        fs.writeFileSync(path.join(program, 'component-profile.json'),
          JSON.stringify({ dataFolder: path.join(run.root, 'component-data') }));
        logFolder = path.join(program, 'log');
        fs.mkdirSync(logFolder);
        const settings = path.join(program, 'Setting.ini');
        fs.writeFileSync(settings, fs.readFileSync(settings, 'latin1')
          .replace('[HTTPSERVER]\r\n', '[HTTPSERVER]\r\nLogHttpActive=1\r\nPathLog=' + logFolder + '/\r\n'));
      },
      env: { XDG_DATA_HOME: path.join(run.root, 'xdg') },
    });
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    await page.goto('http://127.0.0.1:' + pages.address().port + '/page');

    const installed = await callScript(page, 'installManagedCertificate', [p12, password]);
    check(installed.success === true, 'the PKCS#12 file is installed ' + JSON.stringify(installed));

    await page.evaluate(([password]) => {
      qlsign.extraParams = 'ManagedCertificate=Browser Signer;';
      qlsign.certificatePassword = password + 'x';
    }, [password]);
    const wrong = await callScript(page, 'sign', [documentPath, 'contract.pdf', '', '', 0]);
    same({ success: wrong.success, errorCode: wrong.errorCode }, { success: false, errorCode: 201 },
      'a wrong key password is refused with its own code');

    await page.evaluate(([password]) => { qlsign.certificatePassword = password; }, [password]);
    const reply = await callScript(page, 'sign', [documentPath, 'contract.pdf', '', '', 0]);
    const memory = 'http://localhost:' + port + '/files/memory/';
    check(reply.success === true && reply.signedDocument === memory + 'signeddocument.pdf' &&
      reply.signedDocumentFlat === memory + 'signeddocumentflat.pdf',
    'sign with the managed certificate lists the signed document ' + JSON.stringify(reply));

    const signed = reply.signedDocument ? await fetchFromPage(page, reply.signedDocument) : null;
    check(signed !== null && signed.subarray(0, document.length).equals(document),
      'the signed document begins with the original, byte for byte');
    if (signed) {
      const file = path.join(run.root, 'signed.pdf');
      fs.writeFileSync(file, signed);
      const sig = spawnSync('pdfsig', [file], { encoding: 'utf8' });
      check(sig.status === 0 && sig.stdout.includes('Signature Validation: Signature is Valid.') &&
        sig.stdout.includes('Signer Certificate Common Name: Browser Signer') &&
        sig.stdout.includes('Total document signed'), 'pdfsig verifies the fetched file\n' + sig.stdout + sig.stderr);
      const qpdf = spawnSync('qpdf', ['--check', file], { encoding: 'utf8' });
      check(qpdf.status === 0, 'qpdf --check finds no errors\n' + qpdf.stdout + qpdf.stderr);
    }

    const logs = fs.readdirSync(logFolder).map((n) => fs.readFileSync(path.join(logFolder, n), 'latin1')).join('');
    check(logs.includes('/sign?') && logs.includes('p=*****'), 'the log shows the sign request, its p masked');
    check(!logs.includes(password), 'the key password appears in no log');
    check(server.output().indexOf(password) < 0, 'nor in the program\'s output');
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
