// Headless chromium against the local HTTPS server, with no certificate-error
// switch: loads the client script, then a page that calls qlsign.version().
// Usage: node https_trust.js BASE_URL PAGE_PATH   (HOME names the user whose
// NSS database chromium trusts). Prints one JSON line:
//   {"script": "ok" | "<load error>", "reply": <reply object> | null}
'use strict';
const harness = require('./harness');

const chromium = harness.loadChromium();

async function main() {
  const [base, pagePath] = process.argv.slice(2);
  const run = new harness.TestRun('ql-e2e-trust-');
  const result = { script: null, reply: null };
  try {
    const context = await run.launchChromium(chromium);
    const page = await context.newPage();
    try {
      const response = await page.goto(base + '/files/QLSIGN.JS');
      result.script = response && response.ok() ? 'ok' : 'status ' + (response && response.status());
    } catch (e) {
      result.script = String(e.message).split('\n')[0];
    }
    if (result.script === 'ok') {
      await page.goto(base + pagePath);
      await page.waitForFunction(() => window.qlReply !== undefined, null, { timeout: 60000 });
      result.reply = await page.evaluate(() => window.qlReply);
    }
  } finally {
    await run.end();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

harness.runMain(main);
