#!/usr/bin/env node
// The Playwright way to capture a whole page: playwright.js OUT.png URL WIDTH.
// Uses the machine's Chromium; Playwright itself never downloads one here.
'use strict';
const { chromium } = require('playwright-core');

async function main() {
  const [out, url, width] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BINARY || '/usr/lib/chromium/chromium',
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // The same start as Tarvelo's: the page's width, a screen's height.
    const page = await browser.newPage({ viewport: { width: Number(width) || 1280, height: 600 } });
    await page.goto(url, { waitUntil: 'load' });
    await page.screenshot({ path: out, fullPage: true });
  } finally {
    await browser.close();
  }
}
main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
