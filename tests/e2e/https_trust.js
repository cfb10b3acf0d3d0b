// Headless chromium against the local HTTPS server, with no certificate-error
// switch: loads the client script, then a page that calls qlsign.version().
// Usage: node https_trust.js BASE_URL PAGE_PATH   (HOME names the user whose
// NSS database chromium trusts). Prints one JSON line:
//   {"script": "ok" | "<load error>", "reply": <reply object> | null}
const { chromium } = require('playwright-core');

async function main() {
  const [base, pagePath] = process.argv.slice(2);
  const args = [];
  // Chromium refuses its sandbox as root; this switch changes no certificate check.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  const result = { script: null, reply: null };
  try {
    const page = await browser.newPage();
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
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(2);
});
