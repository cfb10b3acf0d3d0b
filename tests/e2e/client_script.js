// Headless chromium runs a list of client-script calls on a page of the
// server and prints what each callback received.
// Usage: node client_script.js PAGE_URL CALLS_JSON
//   CALLS_JSON: [{"fields": {...qlsign fields}, "fn": "sign", "args": [...]}, ...]
//   an argument {"token": {...}} becomes a QlcertificateToken with those fields.
// Prints one JSON line: [{"reply": <callback argument>, "sent": <requests>}, ...]
'use strict';
const harness = require('./harness');

const chromium = harness.loadChromium();

async function main() {
  const [pageUrl, callsJson] = process.argv.slice(2);
  const calls = JSON.parse(callsJson);
  const run = new harness.TestRun('ql-e2e-script-');
  const results = [];
  try {
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    let sent = 0;
    page.on('request', (r) => {
      if (r.resourceType() === 'script' && !r.url().includes('QLSIGN.JS')) sent++;
    });
    await page.goto(pageUrl);
    for (const call of calls) {
      const before = sent;
      const reply = await page.evaluate((call) => new Promise((resolve) => {
        const guard = setTimeout(() => resolve({ noReply: true }), 60000);
        qlsign.callback = (r) => { clearTimeout(guard); resolve(r); };
        qlHttpServerOfflineCallback = () => { clearTimeout(guard); resolve({ offline: true }); };
        Object.assign(qlsign, call.fields || {});
        const args = call.args.map((a) => {
          if (!a || typeof a !== 'object' || !a.token) return a;
          return Object.assign(new QlcertificateToken(), a.token);
        });
        qlsign[call.fn].apply(qlsign, args);
      }), call);
      results.push({ reply, sent: sent - before });
    }
  } finally {
    await run.end();
  }
  process.stdout.write(JSON.stringify(results) + '\n');
}

harness.runMain(main);
