#!/usr/bin/env node
// Saves one band of a page as Chromium encodes it for Tarvelo (the same
// Page.captureScreenshot parameters), for the decoding micro-benchmark:
// shot.js OUT.png URL WIDTH ROWS
'use strict';
const fs = require('fs');
const { chromium } = require('playwright-core');

async function main() {
  const [out, url, width, rows] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BINARY || '/usr/lib/chromium/chromium',
    args: ['--disable-gpu', '--hide-scrollbars'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: Number(width), height: 600 } });
    await page.goto(url, { waitUntil: 'load' });
    const cdp = await page.context().newCDPSession(page);
    const { data } = await cdp.send('Page.captureScreenshot', {
      format: 'png', optimizeForSpeed: true, captureBeyondViewport: true, fromSurface: true,
      clip: { x: 0, y: 0, width: Number(width), height: Number(rows), scale: 1 },
    });
    fs.writeFileSync(out, Buffer.from(data, 'base64'));
  } finally {
    await browser.close();
  }
}
main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
