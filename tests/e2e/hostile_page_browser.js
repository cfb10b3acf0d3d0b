// A hostile page in headless chromium against the server (no window, so no
// question): it cannot load a file from disk and read it back, make the
// component fetch a local service, remove a managed certificate, or replace
// the server's own page by an upload; the administrator's listed page does
// the same calls and they work (the upload of a page stays refused to all).
// A listed page whose script element hides its origin (no-referrer) is
// refused too, but for the version.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');

const chromium = h.loadChromium();
const binary = h.programArgument();
const { check, same, finish } = h.results();

// In the page: one JSONP command through a script element, its reply or what
// went wrong.
function command(tab, url, referrerPolicy) {
  return tab.evaluate(([url, referrerPolicy]) => new Promise((resolve) => {
    window.qlsigncallback = (reply) => resolve(reply);
    const s = document.createElement('script');
    if (referrerPolicy) s.referrerPolicy = referrerPolicy;
    s.onerror = () => resolve({ scriptError: true });
    s.src = url;
    document.head.appendChild(s);
    setTimeout(() => resolve({ timedOut: true }), 30000);
  }), [url, referrerPolicy]);
}

// In the page: a fetch across origins, its status and text, or its failure.
function read(tab, url) {
  return tab.evaluate(async (url) => {
    try {
      const r = await fetch(url);
      return { status: r.status, text: await r.text() };
    } catch (e) {
      return { failed: String(e) };
    }
  }, url);
}

h.runMain(async () => {
  const run = new h.TestRun('ql-hostile-');
  try {
    // A loopback service holding what no web page should see.
    const service = await run.listen(http.createServer((req, res) => res.end('internal secret')));
    const page = '<!doctype html><html><head><title>page</title></head><body></body></html>';
    const shop = await run.listen(http.createServer((req, res) => res.end(page)));
    const evil = await run.listen(http.createServer((req, res) => res.end(page)));
    const shopOrigin = 'http://127.0.0.1:' + shop.address().port;
    const port = await h.freePort();
    const secretFile = path.join(run.root, 'id_rsa');
    fs.writeFileSync(secretFile, 'user key secret');
    const started = await run.startProgram(binary, port, {
      // No window; the component's store and the user's answers in the run's folder.
      env: { DISPLAY: '', WAYLAND_DISPLAY: '', XDG_DATA_HOME: path.join(run.root, 'share'),
        XDG_CONFIG_HOME: path.join(run.root, 'config') },
      origins: [shopOrigin],
      prepare: (program) => fs.writeFileSync(path.join(program, 'files', 'index.html'), 'own page'),
    });
    const server = 'http://localhost:' + port;
    const context = await run.launchChromium(chromium);
    const tabs = {};
    for (const [name, srv] of [['listed', shop], ['unknown', evil]]) {
      tabs[name] = await context.newPage();
      await tabs[name].goto('http://127.0.0.1:' + srv.address().port + '/');
    }
    const load = (source) => server + '/loaddocumentinmemory?f=' + encodeURIComponent(source);
    const memory = server + '/files/memory/document.pdf';

    for (const who of ['unknown', 'listed']) {
      const tab = tabs[who];
      const allowed = who === 'listed';
      const refused = (reply, what) => check(reply.success === false && reply.errorCode === 1010,
        who + ': ' + what + ' refused with 1010 ' + JSON.stringify(reply));
      const works = (reply, what) => check(reply.success === true, who + ': ' + what + ' works ' + JSON.stringify(reply));
      const expect = allowed ? works : refused;

      for (const [source, secret] of [['/etc/passwd', 'root:'], ['file://' + secretFile, 'user key secret'],
        ['http://127.0.0.1:' + service.address().port + '/', 'internal secret']]) {
        expect(await command(tab, load(source), 'origin'), 'loading ' + source);
        const back = await read(tab, memory);
        same(Boolean(back.text && back.text.includes(secret)), allowed,
          who + ': ' + source + (allowed ? ' read back' : ' not read back'));
      }

      // The profile's device certificates are empty; a missing managed one
      // is the component's refusal, not the door's.
      const removal = await command(tab, server + '/uninstallmanagedcertificate?n=Someone', 'origin');
      if (allowed) check(removal.errorCode !== 1010 && !removal.timedOut, who + ': removal reaches the component');
      else refused(removal, 'removing a managed certificate');

      // The upload is sent (a form needs no preflight) but never stored.
      await tab.evaluate(async (url) => {
        const form = new FormData();
        form.append('file', new Blob(['<script>evil()</script>']), 'index.html');
        try {
          await fetch(url, { method: 'POST', body: form, mode: 'no-cors' });
        } catch (e) { /* the answer does not matter */ }
      }, server + '/upload');
      same(fs.readFileSync(path.join(started.filesDir, 'index.html'), 'latin1'), 'own page',
        who + ': files/index.html is still the own page after an upload');
    }

    // The listed page's own call with its origin hidden is refused; only the
    // version, which tells nothing of the user, still answers.
    const hidden = await command(tabs.listed, server + '/isdocumentinmemory', 'no-referrer');
    check(hidden.success === false && hidden.errorCode === 1010,
      'listed page with referrerpolicy=no-referrer refused ' + JSON.stringify(hidden));
    const shown = await command(tabs.listed, server + '/isdocumentinmemory', 'origin');
    check(shown.success === true, 'the same call with its origin works ' + JSON.stringify(shown));
    const version = await command(tabs.listed, server + '/version', 'no-referrer');
    check(version.success === true, 'the version answers a hidden origin too ' + JSON.stringify(version));
  } finally {
    await run.end();
  }
  finish();
});
