// Signing, in-memory documents and managed certificates in a real browser:
// Debian's chromium, driven by playwright-core, opens a page under 127.0.0.1
// that loads QLSIGN.JS from the real program under localhost, and drives it
// through the script's functions only. The built-in component runs with a
// simulated signer whose files the test writes; the signed document is
// uploaded to a receiver the test runs on loopback; a PKCS#12 file made with
// the openssl command line is installed, listed and removed again.
//
// Usage: node signing_browser.js PATH_TO_QuilloraHttp
// Environment: CHROMIUM (default /usr/bin/chromium).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const harness = require('./harness');
const { callScript, fetchFromPage } = harness;

const chromium = harness.loadChromium();
const { check, same, sameBytes, finish } = harness.results({ ignoreMemberOrder: true });

// Distinct binary contents holding every byte value, framed like a PDF.
function pdfLike(seed, size) {
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = (i * seed + (i >> 8)) & 255;
  return Buffer.concat([Buffer.from('%PDF-1.4\n'), body, Buffer.from('\n%%EOF\n')]);
}

// The files of the simulated signer and the documents the page loads, written
// into the program folder; the profile names them relative to it.
function writeFixtures(program, dataFolder) {
  const f = {
    document: pdfLike(7, 3000),
    other: pdfLike(13, 2000),
    signed: pdfLike(11, 3100),
    flat: pdfLike(5, 2900),
    bitmap1: Buffer.concat([Buffer.from('BM'), pdfLike(3, 600)]),
    bitmap2: Buffer.concat([Buffer.from('BM'), pdfLike(17, 700)]),
    photo2: Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), pdfLike(19, 800), Buffer.from([0xff, 0xd9])]),
  };
  const names = { document: 'document.pdf', other: 'other.pdf', signed: 'signer/signed.pdf',
    flat: 'signer/signed-flat.pdf', bitmap1: 'signer/sig1.bmp', bitmap2: 'signer/sig2.bmp',
    photo2: 'signer/photo2.jpg' };
  fs.mkdirSync(path.join(program, 'signer'));
  for (const key of Object.keys(names)) fs.writeFileSync(path.join(program, names[key]), f[key]);
  fs.writeFileSync(path.join(program, 'component-profile.json'), JSON.stringify({
    dataFolder,
    simulatedSigner: {
      signedDocument: names.signed,
      signedDocumentFlat: names.flat,
      specimens: [{ bitmap: names.bitmap1 }, { bitmap: names.bitmap2, photo: names.photo2 }],
    },
  }, null, 2));
  f.documentPath = path.join(program, names.document);
  f.otherPath = path.join(program, names.other);
  return f;
}

// The program with the simulated signer's files and its profile; its home and
// data folders point into the run's temporary folder.
async function startServer(run, binary, port, origins) {
  const dataFolder = path.join(run.root, 'component-data');
  const home = path.join(run.root, 'home');
  let fixtures;
  const started = await run.startProgram(binary, port, {
    origins,
    prepare: (program) => {
      fixtures = writeFixtures(program, dataFolder);
      fs.mkdirSync(home);
    },
    env: {
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      HOME: home,
    },
  });
  return Object.assign(started, { dataFolder, home, fixtures });
}

// One loopback server for the test page (/page) and the upload receiver
// (/receive, which keeps every request it gets).
function startPageServer(run, serverPort, received) {
  return run.listen(http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/receive') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        received.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('stored by the e2e receiver');
      });
      return;
    }
    if (url.pathname !== '/page') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><head>' +
      '<script src="http://localhost:' + serverPort + '/files/QLSIGN.JS"></script>' +
      '</head><body>signing test page</body></html>');
  }));
}

// The parts of a multipart/form-data body: name, filename, headers and bytes.
function multipartParts(contentType, body) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType || '');
  if (!m) return null;
  const delimiter = Buffer.from('--' + (m[1] || m[2]));
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === '--') return parts;
    const headerEnd = body.indexOf('\r\n\r\n', start);
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), start);
    if (headerEnd < 0 || next < 0 || headerEnd > next) return null;
    const headers = body.subarray(start + 2, headerEnd).toString('latin1');
    const disposition = /^content-disposition:(.*)$/im.exec(headers);
    const param = (key) => {
      const p = disposition && new RegExp(';\\s*' + key + '="([^"]*)"', 'i').exec(disposition[1]);
      return p ? p[1] : null;
    };
    parts.push({ name: param('name'), filename: param('filename'), headers,
      bytes: body.subarray(headerEnd + 4, next) });
    at = next + 2;
  }
  return null;  // no closing delimiter
}

async function checkSigning(page, port, f) {
  const memory = 'http://localhost:' + port + '/files/memory/';
  const reply = await callScript(page, 'sign', [f.documentPath, 'contract.pdf']);
  check(reply.success === true && typeof reply.successMessage === 'string' && reply.successMessage !== '',
    'sign with the simulated signer succeeds ' + JSON.stringify(reply).slice(0, 200));
  same({ specimens: reply.specimens, document: reply.document, signedDocument: reply.signedDocument,
    signedDocumentFlat: reply.signedDocumentFlat, specimensFile: reply.specimensFile }, {
    specimens: [{ signature: memory + 'Signature1.bmp' },
      { signature: memory + 'Signature2.bmp', photo: memory + 'Photo2.jpg' }],
    document: memory + 'document.pdf',
    signedDocument: memory + 'signeddocument.pdf',
    signedDocumentFlat: memory + 'signeddocumentflat.pdf',
    specimensFile: memory + 'specimens.zip',
  }, 'sign reply lists the results as memory URLs');

  const served = [
    ['signedDocument', reply.signedDocument, f.signed],
    ['signedDocumentFlat', reply.signedDocumentFlat, f.flat],
    ['document', reply.document, f.document],
    ['specimens[0].signature', reply.specimens && reply.specimens[0].signature, f.bitmap1],
    ['specimens[1].signature', reply.specimens && reply.specimens[1].signature, f.bitmap2],
    ['specimens[1].photo', reply.specimens && reply.specimens[1].photo, f.photo2],
  ];
  for (const [member, url, expected] of served) {
    sameBytes(url ? await fetchFromPage(page, url) : null, expected,
      member + ' URL serves the file the profile named, byte for byte');
  }
  const zip = reply.specimensFile ? await fetchFromPage(page, reply.specimensFile) : null;
  check(zip !== null && zip.subarray(0, 4).equals(Buffer.from('PK\x03\x04')) &&
    ['Signature1.bmp', 'Signature2.bmp', 'Photo2.jpg'].every((n) => zip.includes(n)) &&
    !zip.includes('Photo1.jpg'), 'specimensFile URL serves an archive of the specimens');

  const signedArray = await callScript(page, 'readSignedDocumentArray', []);
  sameBytes(signedArray.success === true && Array.isArray(signedArray.content)
    ? Buffer.from(signedArray.content) : null, f.signed, 'readSignedDocumentArray equals the signed file');
}

async function checkMemoryDocuments(page, f) {
  // The document loaded from a path, then the signed document loaded under its
  // bare name: each time readDocumentArray gives what was loaded.
  const cases = [[f.otherPath, f.other], ['signeddocument.pdf', f.signed]];
  for (const [source, expected] of cases) {
    const loaded = await callScript(page, 'loadDocumentInMemory', [source]);
    check(loaded.success === true && /\/files\/memory\/document\.pdf$/.test(loaded.document || ''),
      'loadDocumentInMemory(' + source + ') ' + JSON.stringify(loaded));
    const array = await callScript(page, 'readDocumentArray', []);
    sameBytes(array.success === true && Array.isArray(array.content) ? Buffer.from(array.content) : null,
      expected, 'readDocumentArray equals the document loaded from ' + source);
  }
  const missing = await callScript(page, 'loadDocumentInMemory', [f.otherPath + '.missing']);
  check(missing.success === false && missing.errorMessage !== '' && missing.document === undefined,
    'loadDocumentInMemory of a missing file is refused with the component\'s message ' +
    JSON.stringify(missing));
}

async function checkUpload(page, f, pagePort, received) {
  await page.evaluate(() => { qlsign.uploadPostFieldName = 'signedfile'; });
  const url = 'http://127.0.0.1:' + pagePort + '/receive?case=e2e';
  const reply = await callScript(page, 'uploadSignedDocumentFromMemory', [url, 'signed-e2e.pdf', false]);
  await page.evaluate(() => { qlsign.uploadPostFieldName = ''; });
  same({ success: reply.success, successMessage: reply.successMessage },
    { success: true, successMessage: 'stored by the e2e receiver' },
    'uploadSignedDocumentFromMemory reports the receiver\'s answer');
  check(received.length === 1, 'the receiver got one request (' + received.length + ')');
  if (!received.length) return;
  const r = received[0];
  check(r.method === 'POST' && r.url === '/receive?case=e2e', 'upload is a POST to the given URL ' +
    r.method + ' ' + r.url);
  const parts = multipartParts(r.headers['content-type'], r.body);
  check(parts !== null && parts.length === 1, 'upload body is a multipart form with one part');
  if (!parts || !parts.length) return;
  same({ name: parts[0].name, filename: parts[0].filename }, { name: 'signedfile', filename: 'signed-e2e.pdf' },
    'upload part carries the given field name and file name');
  sameBytes(parts[0].bytes, f.signed, 'upload part holds the signed document byte for byte');
}

// The files below a folder (none when it does not exist).
function filesBelow(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((d) => d.isFile()).map((d) => path.join(d.parentPath || d.path, d.name));
}

function makePkcs12(dir, password) {
  const key = path.join(dir, 'e2e.key.pem');
  const cert = path.join(dir, 'e2e.cert.pem');
  const p12 = path.join(dir, 'e2e.p12');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30',
    '-subj', '/C=DE/ST=Berlin/L=Mitte/O=Quillora Tests/OU=Browser/CN=E2E Signer/emailAddress=e2e@example.org',
    '-addext', 'keyUsage=critical,digitalSignature,nonRepudiation',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  execFileSync('openssl', ['pkcs12', '-export', '-in', cert, '-inkey', key, '-out', p12,
    '-passout', 'pass:' + password], { stdio: 'ignore' });
  const dates = execFileSync('openssl', ['x509', '-in', cert, '-noout', '-startdate', '-enddate',
    '-dateopt', 'iso_8601']).toString();
  // "notBefore=2026-03-05 12:00:00Z" gives "05032026".
  const day = (key) => {
    const m = new RegExp(key + '=(\\d{4})-(\\d{2})-(\\d{2})').exec(dates);
    return m ? m[3] + m[2] + m[1] : 'unparsed ' + dates;
  };
  fs.rmSync(key);
  const fingerprint = execFileSync('openssl', ['x509', '-in', cert, '-noout', '-fingerprint', '-sha256'])
    .toString().trim().replace(/^.*=/, '');
  return { p12: fs.readFileSync(p12), validFrom: day('notBefore'), validTo: day('notAfter'), fingerprint };
}

async function checkManagedCertificates(page, port, server, root) {
  const password = 'Quill-e2e.Pass7';
  const made = makePkcs12(root, password);
  // The page hands the file to the program through /upload; the component
  // reads it from where the upload landed.
  const uploaded = await page.evaluate(async ([port, bytes]) => {
    const form = new FormData();
    form.append('file', new Blob([new Uint8Array(bytes)]), 'e2e.p12');
    const r = await fetch('http://localhost:' + port + '/upload', { method: 'POST', body: form });
    return r.json();
  }, [port, Array.from(made.p12)]);
  const certFile = uploaded.files && uploaded.files[0] && uploaded.files[0].file;
  check(typeof certFile === 'string' && fs.existsSync(certFile), 'PKCS#12 file uploaded to ' + certFile);
  const store = path.join(server.dataFolder, 'certificates');

  const refused = await callScript(page, 'installManagedCertificate', [certFile, 'not-the-password']);
  same(refused, { success: false, errorMessage: 'The password does not open the certificate file',
    errorCode: 201, successMessage: '' }, 'a wrong password is refused with the component\'s message');
  same(filesBelow(store), [], 'a refused install stores nothing');
  same((await callScript(page, 'getCertificates', [])).certificates, [], 'nothing listed after the refusal');

  const installed = await callScript(page, 'installManagedCertificate', [certFile, password]);
  same(installed, { success: true, errorMessage: 'The certificate "E2E Signer" was installed', errorCode: 0,
    successMessage: 'The certificate "E2E Signer" was installed' }, 'installManagedCertificate with the right password');
  const stored = filesBelow(store);
  same(stored.map((p) => path.extname(p)).sort(), ['.crt', '.key'], 'the store holds a certificate and a key');
  check(stored.every((p) => (fs.statSync(p).mode & 0o777) === 0o600), 'stored files are readable by the user only');

  const name = { country: 'DE', stateOrProvince: 'Berlin', locality: 'Mitte', organization: 'Quillora Tests',
    organizationUnit: 'Browser', commonName: 'E2E Signer', emailAddress: 'e2e@example.org',
    serialNumber: '', name: '', surname: '' };
  const listed = await callScript(page, 'getCertificates', []);
  same(listed, { success: true, errorMessage: '', errorCode: 0, successMessage: '', certificates: [{
    subject: name, issuer: name, notRepudiation: true, validFrom: made.validFrom, validTo: made.validTo,
    isDemo: true, readerName: 'Managed certificates', sha256Fingerprint: made.fingerprint }] },
    'getCertificates lists the installed certificate with its subject, validity, reader and fingerprint');

  // The password is in no file the program or the component wrote.
  const leaks = [server.program, server.dataFolder, server.home, server.dataDir]
    .flatMap(filesBelow).filter((p) => fs.readFileSync(p).includes(password));
  same(leaks, [], 'the password is stored in the clear nowhere');

  const removed = await callScript(page, 'uninstallManagedCertificate', ['E2E Signer']);
  check(removed.success === true, 'uninstallManagedCertificate removes it');
  same(filesBelow(store), [], 'the store is empty again');
  same((await callScript(page, 'getCertificates', [])).certificates, [], 'nothing listed after the removal');
}

async function main() {
  const binary = harness.programArgument();
  const run = new harness.TestRun('ql-e2e-sign-');
  const port = await harness.freePort();
  const received = [];
  try {
    const pages = await startPageServer(run, port, received);
    const pagePort = pages.address().port;
    const server = await startServer(run, binary, port, ['http://127.0.0.1:' + pagePort]);
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    await page.goto('http://127.0.0.1:' + pagePort + '/page');
    check(await page.evaluate(() => typeof qlsign === 'object'), 'page under 127.0.0.1 loads QLSIGN.JS from localhost');

    await checkSigning(page, port, server.fixtures);
    await checkMemoryDocuments(page, server.fixtures);
    await checkUpload(page, server.fixtures, pagePort, received);
    await checkManagedCertificates(page, port, server, run.root);
  } finally {
    await run.end();
  }
  finish();
}

harness.runMain(main);
