// A page that loads the client script from the wrong per-session instance is
// sent on, through the script's reload line, to the instance its session id
// names, and its commands then go there. Two real instances, headless chromium.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');

const chromium = h.loadChromium();
const binary = h.programArgument();
const { check, same, finish } = h.results();

h.runMain(async () => {
  const run = new h.TestRun('ql-session-move-');
  const shared = path.join(run.root, 'data');
  fs.mkdirSync(shared);
  try {
    // Both ask for the same port; the second moves on to a free one.
    const port = await h.freePort();
    const pages = await run.listen(http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><html><head><script>\n' +
        'window.online = 0; window.scripts = [];\n' +
        'function qlHttpServerOnlineCallback() { window.online++; }\n' +
        'function reloadScript(p) {\n' +
        '  var s = document.createElement("script");\n' +
        '  s.src = "http://localhost:" + p + "/files/QLSIGN.JS?sessionid=beta";\n' +
        '  document.head.appendChild(s);\n' +
        '}\n' +
        '</script><script src="http://localhost:' + alphaPort + '/files/QLSIGN.JS?sessionid=beta"></script>' +
        '</head><body>session page</body></html>');
    }));
    const pageOrigin = 'http://127.0.0.1:' + pages.address().port;
    const instances = [];
    for (const id of ['alpha', 'beta']) {
      const root = path.join(run.root, id);
      fs.mkdirSync(root);
      const started = await h.startProgram(binary, root, port, {
        env: { QUILLORA_DATA_DIR: shared, DISPLAY: '', WAYLAND_DISPLAY: '' }, args: ['-SESSION_ID=' + id], origins: [pageOrigin] });
      run.onEnd(() => h.stopProgram(started.child));
      instances.push(Number(/localhost:(\d+)/.exec(started.output())[1]));
    }
    const [alphaPort, betaPort] = instances;
    check(alphaPort !== betaPort, 'the two instances listen on ports of their own');

    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto('http://127.0.0.1:' + pages.address().port + '/');
    await page.waitForFunction(() => window.online === 1, null, { timeout: 30000 });
    same(requests.filter((u) => u.includes('QLSIGN.JS')).map((u) => Number(new URL(u).port)),
      [alphaPort, betaPort], 'the script came from alpha, then from beta');

    const version = await page.evaluate(() => new Promise((resolve) => {
      const guard = setTimeout(() => resolve({ noReply: true }), 30000);
      qlsign.callback = (r) => { clearTimeout(guard); resolve(r); };
      qlsign.version();
    }));
    check(version.success === true, 'the moved page calls a command');
    const command = requests.find((u) => u.includes('/version'));
    same(command && Number(new URL(command).port), betaPort, 'the command went to beta');
  } finally {
    await run.end();
  }
  finish();
});
