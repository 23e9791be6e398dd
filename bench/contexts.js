#!/usr/bin/env node
// What a page costs the browser, by how much of it is new: contexts.js MODE COUNT URL.
// One browser, pages one after another, each loaded and captured whole as Tarvelo's
// bands are (PNG, fromSurface), the picture thrown away. MODE:
//   reuse    one tab, navigated from page to page (nothing isolated)
//   tab      one browser context, a new tab a page
//   context  a new browser context and tab a page (tarvelo-batch's isolation)
// Raw DevTools over the pipe, no library, so that nothing but the browser is counted.
'use strict';
const { spawn } = require('child_process');

const [mode, countText, url] = process.argv.slice(2);
const count = Number(countText);
if (!['reuse', 'tab', 'context'].includes(mode) || !(count >= 0) || !url) {
  console.error('usage: contexts.js reuse|tab|context COUNT URL');
  process.exit(2);
}

const args = ['--headless', '--remote-debugging-pipe', '--disable-gpu', '--hide-scrollbars',
  '--blink-settings=scriptEnabled=false', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-breakpad',
  '--disable-features=MediaRouter,OptimizationHints,Translate,WebUIOmniboxPopup,WebUIOmniboxAimPopup,' +
  'SpareRendererForSitePerProcess',
  `--user-data-dir=${process.env.CONTEXTS_PROFILE}`, 'about:blank'];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = spawn(process.env.CHROMIUM_BINARY || '/usr/lib/chromium/chromium', args,
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });

let nextId = 1, buffer = Buffer.alloc(0);
const waiting = new Map(), listeners = [];
browser.stdio[4].on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (let end; (end = buffer.indexOf(0)) >= 0; buffer = buffer.subarray(end + 1)) {
    const message = JSON.parse(buffer.subarray(0, end).toString());
    const call = waiting.get(message.id);
    if (call) {
      waiting.delete(message.id);
      message.error ? call.reject(new Error(JSON.stringify(message.error))) : call.resolve(message.result);
    } else {
      for (const listener of listeners.splice(0)) if (!listener(message)) listeners.push(listener);
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}
const loaded = (sessionId) => new Promise((resolve) => listeners.push((m) =>
  m.method === 'Page.loadEventFired' && m.sessionId === sessionId && (resolve(), true)));

async function openTab(browserContextId) {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank', browserContextId });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Page.enable', {}, sessionId);
  await send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 600, deviceScaleFactor: 1, mobile: false },
    sessionId);
  return { targetId, sessionId };
}

async function capture(sessionId) {
  const load = loaded(sessionId);
  await send('Page.navigate', { url }, sessionId);
  await load;
  const { cssContentSize: size } = await send('Page.getLayoutMetrics', {}, sessionId);
  const width = Math.ceil(size.width), height = Math.ceil(size.height);
  await send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
  await send('Page.captureScreenshot', { format: 'png', optimizeForSpeed: true, fromSurface: true,
    clip: { x: 0, y: 0, width, height, scale: 1 } }, sessionId);
}

async function main() {
  const start = Date.now();
  let shared = null, context;
  if (mode !== 'context') context = (await send('Target.createBrowserContext', { disposeOnDetach: true })).browserContextId;
  for (let i = 0; i < count; i++) {
    if (mode === 'context')
      context = (await send('Target.createBrowserContext', { disposeOnDetach: true })).browserContextId;
    const tab = mode === 'reuse' ? (shared = shared || await openTab(context)) : await openTab(context);
    await capture(tab.sessionId);
    if (mode === 'context') await send('Target.disposeBrowserContext', { browserContextId: context });
    else if (mode === 'tab') await send('Target.closeTarget', { targetId: tab.targetId });
  }
  console.log(`${mode} ${count} ${((Date.now() - start) / 1000).toFixed(2)}`);
  await send('Browser.close').catch(() => {});
}
main().catch((error) => { console.error(error.message); browser.kill('SIGKILL'); process.exit(1); });
