// UTF-8 pages that name their charset in a meta tag read back as written in
// headless chromium: a static file and a CGI program's page, both served with
// the type the table or the program gave, with no charset of the server's own.
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('./harness');

const chromium = h.loadChromium();
const binary = h.programArgument();
const { same, finish } = h.results();

const text = 'café, Grüße, 東京';
const page = '<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>' +
  '<body><p id="t">' + text + '</p></body></html>';

h.runMain(async () => {
  const run = new h.TestRun('ql-content-');
  try {
    const port = await h.freePort();
    await run.startProgram(binary, port, {
      env: { DISPLAY: '', WAYLAND_DISPLAY: '' },
      prepare: (program) => {
        const ini = path.join(program, 'Setting.ini');
        fs.writeFileSync(ini, fs.readFileSync(ini, 'latin1').replace('[CGI]\r\n', '[CGI]\r\n.sh=/bin/sh\r\n'), 'latin1');
        fs.writeFileSync(path.join(program, 'files', 'page.html'), page);
        fs.writeFileSync(path.join(program, 'files', 'page.sh'),
          "printf 'Content-Type: text/html\\r\\n\\r\\n'\ncat <<'END'\n" + page + '\nEND\n');
      },
    });
    const context = await run.launchChromium(chromium);
    const tab = await context.newPage();
    for (const name of ['page.html', 'page.sh']) {
      const reply = await tab.goto('http://127.0.0.1:' + port + '/files/' + name);
      same(reply.headers()['content-type'], 'text/html', name + ' goes out with the type as given');
      same(await tab.textContent('#t'), text, name + ' reads back its own text');
    }
  } finally {
    await run.end();
  }
  finish();
});
