#!/usr/bin/env node
// Many pages through one browser with several tabs, driven by Playwright over
// DevTools: tabs.js [--jobs N] OUTDIR LIST. LIST holds an address a line; N pages
// are in flight at once, each in a browser context of its own (no cookies, storage
// or cache shared, as tarvelo-batch keeps them), and line L's page goes to
// OUTDIR/L.png, the whole page at 1280 wide. Failures go to standard error, one a
// line (line, address, reason), and make the exit status 1.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

async function main() {
  const args = process.argv.slice(2);
  let jobs = 8;
  if (args[0] === '--jobs') jobs = Number(args.splice(0, 2)[1]);
  if (!Number.isInteger(jobs) || jobs < 1 || args.length !== 2) {
    console.error('usage: tabs.js [--jobs N] OUTDIR LIST');
    process.exit(2);
  }
  const [outdir, list] = args;
  const pages = fs.readFileSync(list, 'utf8').split('\n')
    .map((url, index) => ({ line: index + 1, url: url.trim() }))
    .filter((page) => page.url !== '');

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BINARY || '/usr/lib/chromium/chromium',
    chromiumSandbox: process.getuid() !== 0,  // the sandbox refuses to start as root
    // What Tarvelo's browser saves too: no accelerator, no scroll bars, and no
    // address-bar popups nor spare renderer started with each new context.
    args: ['--disable-gpu', '--hide-scrollbars',
           '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,SpareRendererForSitePerProcess'],
  });
  const failures = [];
  let next = 0;
  async function tab() {
    while (next < pages.length) {
      const { line, url } = pages[next++];
      let context;
      try {
        context = await browser.newContext({ viewport: { width: 1280, height: 600 } });
        const page = await context.newPage();
        await page.goto(url, { waitUntil: 'load' });
        await page.screenshot({ path: path.join(outdir, `${line}.png`), fullPage: true });
      } catch (error) {
        failures.push(`${line}\t${url}\t${error.message.split('\n')[0]}`);
      } finally {
        if (context) await context.close().catch(() => {});
      }
    }
  }
  try {
    await Promise.all(Array.from({ length: Math.min(jobs, pages.length) }, tab));
  } finally {
    await browser.close();
  }
  for (const failure of failures) console.error(failure);
  if (failures.length) process.exit(1);
}
main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
