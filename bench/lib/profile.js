'use strict';
// Where one Tarvelo capture spends its time, from strace timestamps of its main
// thread: the DevTools commands it writes to the browser's pipe, the screenshot
// reply's reads, the large allocations that mark decoding, and the BMP file's
// calls. Calls block until their reply, so each command's time runs from its
// write to the next write. strace slows the traced thread a little.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const TRACE = 'execve,clone,clone3,write,writev,pwrite64,read,openat,close,fsync,fdatasync,rename,mmap,munmap,exit_group';

function parse(text) {
  const calls = [];
  for (const line of text.split('\n')) {
    const m = /^(\d+\.\d+) (?:(\w+)\((.*)\)\s+= (-?\w+)(?:.*<(\d+\.\d+)>)?|--- (\w+))/.exec(line);
    if (!m) continue;
    calls.push({ t: Number(m[1]), name: m[2] || m[6], args: m[3] || '', ret: m[4] ? Number(m[4]) : 0,
                 retRaw: m[4], took: m[5] ? Number(m[5]) : 0 });
  }
  return calls;
}

// Sums of step durations; steps that overlap (the browser draws the next band
// while Tarvelo decodes this one) each count in full, so they add up to more
// than the total.
function steps(calls, page) {
  const T0 = calls[0]?.t;
  const end = calls[calls.length - 1]?.t;
  const writes = [], traces = [];
  let pipeIn = null;
  calls.forEach((c, i) => {
    const m = /^\d+, "\{\\"id\\":(\d+),\\"method\\":\\"([\w.]+)\\"/.exec(c.args);
    if (/^(write|writev)$/.test(c.name) && m) writes.push({ i, t: c.t, id: Number(m[1]), method: m[2] });
    const trace = /^2, "\[\s*[\d.]+ ms\] ([^"\\]+)\\n"/.exec(c.args);
    if (c.name === 'write' && trace) traces.push({ i, t: c.t, step: trace[1] });
    if (c.name === 'read' && pipeIn === null && /^\d+, "\{\\"(id|method)\\"/.test(c.args)) pipeIn = c.args.split(',')[0];
  });
  const pipeRead = (c) => c.name === 'read' && c.args.startsWith(pipeIn + ',') && c.ret > 0;
  // A reply's time: the read that starts with it, else (Calls block) the next command.
  const replyAt = (w) => {
    for (let i = w.i + 1; i < calls.length; i++) {
      const c = calls[i];
      if (pipeRead(c) && c.args.includes(`{\\"id\\":${w.id},`)) return c.t;
    }
    const k = writes.indexOf(w);
    return k + 1 < writes.length ? writes[k + 1].t : NaN;
  };
  const one = (method, from = -1) => writes.find((w) => w.i > from && w.method === method);
  const after = (w) => (w ? w.i : calls.length);
  const fork = calls.find((c) => /^clone3?$/.test(c.name) && !c.args.includes('CLONE_THREAD'));
  const out = [];
  const add = (name, seconds) => out.push([name, seconds]);
  const traceAt = (step, from = -1) => traces.find((x) => x.i > from && x.step === step);

  const targets = one('Target.getTargets');
  const attach = one('Target.attachToTarget');
  const viewport0 = one('Emulation.setDeviceMetricsOverride');
  const navigate = one('Page.navigate');
  add('start Tarvelo until the browser is forked', fork ? fork.t - T0 : NaN);
  add('(first command sent, from the start)', targets ? targets.t - T0 : NaN);
  add('browser start: fork until its first reply', targets && fork ? replyAt(targets) - fork.t : NaN);
  const lastSetting = writes.filter((w) => attach && viewport0 && w.i > attach.i && w.i < viewport0.i).pop();
  add('attach (attach, frame tree, enables, settings)', attach && lastSetting ? replyAt(lastSetting) - attach.t : NaN);
  add('first viewport (800 x 600)', viewport0 ? replyAt(viewport0) - viewport0.t : NaN);
  const stopped = calls.find((c, i) => i > after(navigate) && pipeRead(c) && c.args.includes('Page.frameStoppedLoading'));
  const evaluate = one('Runtime.evaluate', after(navigate));
  add('load (navigate until the document is complete)', navigate ? (stopped || evaluate || {}).t - navigate.t : NaN);
  add('read the markup (Runtime.evaluate)', evaluate ? replyAt(evaluate) - evaluate.t : NaN);
  let measure = 0, resize = 0;
  for (const w of writes) {
    if (w.i <= after(navigate)) continue;
    if (w.method === 'Page.getLayoutMetrics') measure += replyAt(w) - w.t;
    if (w.method === 'Emulation.setDeviceMetricsOverride') resize += replyAt(w) - w.t;
  }
  add('measure (Page.getLayoutMetrics)', measure);
  add('resize (Emulation.setDeviceMetricsOverride)', resize);

  const surfaceBytes = page.width * page.height * 4;
  const surface = calls.find((c, i) => i > after(navigate) && c.name === 'mmap' &&
    c.args.includes('MAP_ANONYMOUS') && Number(c.args.split(', ')[1]) >= surfaceBytes);
  const made = traceAt('surface made');
  add('make the page image (map and fill it)', surface && made ? made.t - surface.t : NaN);

  // Each band: the browser draws and encodes until the reply's first byte; the
  // transfer lasts until its last read.
  let draw = 0, transfer = 0, bands = 0;
  const perBand = [];  // each band's time in the browser, in order
  for (const w of writes) {
    if (w.method !== 'Page.captureScreenshot') continue;
    bands++;
    let first = null, last = null;
    for (let i = w.i + 1; i < calls.length; i++) {
      const c = calls[i];
      if (first && traces.some((x) => x.i === i)) break;
      if (first && c.name === 'mmap' && c.args.includes('MAP_ANONYMOUS') && Number(c.args.split(', ')[1]) > 64 << 20) break;
      if (!pipeRead(c)) continue;
      if (!first && (c.args.includes(`{\\"id\\":${w.id},`) || c.ret >= 65536)) first = c.t;
      if (first) last = c.t + c.took;
      if (first && c.ret < 65536 && c.args.includes('\\0')) break;
    }
    draw += (first ?? NaN) - w.t;
    perBand.push((first ?? NaN) - w.t);
    transfer += (last ?? NaN) - (first ?? NaN);
  }
  add(`screenshot in the browser (${bands} band${bands === 1 ? '' : 's'})`, draw);
  add('transfer over the pipe', transfer);
  // Decoding and writing come from Tarvelo's own step trace (TARVELO_TRACE).
  let decode = 0, writing = 0, decoded = 0;
  traces.forEach((x, k) => {
    const prev = traces[k - 1];
    if (x.step === 'band decoded' && prev) { decode += x.t - prev.t; decoded++; }
    if ((x.step === 'band written' || x.step === 'file written') && prev) writing += x.t - prev.t;
  });
  add('decode base64 and PNG, copy the rows', decoded ? decode : NaN);
  let fileCalls = 0;
  const tmp = calls.findIndex((c) => c.name === 'openat' && /\.tmp", O_RDWR\|O_CREAT\|O_EXCL/.test(c.args));
  if (tmp >= 0) {
    const fd = calls[tmp].retRaw;
    for (let i = tmp; i < calls.length; i++) {
      const c = calls[i];
      const onFile = c.args === fd || c.args.startsWith(fd + ',');
      if (onFile && /^(write|writev|pwrite64|fsync|fdatasync|close)$/.test(c.name)) fileCalls += c.took;
      if (c.name === 'rename') { fileCalls += c.took; break; }
    }
  }
  add('write the BMP file (its write, close and rename calls)', tmp >= 0 ? fileCalls : NaN);
  add('(the same, by the step trace)', writing || NaN);
  const written = traceAt('file written') || calls.find((c) => c.name === 'rename');
  add('after the file is written: close the browser, exit', written ? end - (written.t + (written.took || 0)) : NaN);
  add('total', end - T0);
  // Tarvelo's own trace, step by step: seconds since the step before.
  const seen = {};
  const trace = traces.map((x, k) => {
    seen[x.step] = (seen[x.step] || 0) + 1;
    return [`${x.step}${seen[x.step] > 1 ? ` #${seen[x.step]}` : ''}`, x.t - (k ? traces[k - 1].t : T0)];
  });
  trace.push(['exit', end - (traces.length ? traces[traces.length - 1].t : T0)]);
  return { out, trace, perBand };
}

function traceOnce(o, page, base, work) {
  const log = path.join(work, `strace-${page.name}.log`);
  const out = path.join(work, `strace-${page.name}.bmp`);
  const env = { ...process.env, TARVELO_TRACE: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return new Promise((resolve) => {
    const child = spawn('strace', ['-ttt', '-T', '-s', '100', '-e', `trace=${TRACE}`, '-o', log, '--',
                                   path.join(o.build, 'tarvelo'), out, base + page.file, '0'],
                        { env, stdio: 'ignore' });  // the trace goes to stderr, and strace sees it
    child.on('error', () => resolve(null));
    child.on('close', (code) => {
      fs.rmSync(out, { force: true });
      if (code !== 0) return resolve(null);
      const calls = parse(fs.readFileSync(log, 'utf8'));
      fs.rmSync(log, { force: true });
      resolve(steps(calls, page));  // { out, trace }
    });
  });
}

async function profile(o, page, base, work, runs = 3) {
  const all = [];
  for (let k = 0; k < runs; k++) {
    const s = await traceOnce(o, page, base, work);
    if (!s) return `Profile of ${page.name}: strace is missing or the capture failed.`;
    all.push(s);
  }
  const med = (xs) => { const s = xs.filter(Number.isFinite).sort((a, b) => a - b); return s.length ? s[s.length >> 1] : NaN; };
  const sec = (v) => (Number.isFinite(v) ? v.toFixed(3) : '-');
  const total = med(all.map((s) => s.out[s.out.length - 1][1]));
  const lines = [`### Where the time goes: ${page.name} (${page.width}x${page.height}), median of ${runs} traced runs`, '',
                 '| step | seconds | share |', '|---|---:|---:|'];
  all[0].out.forEach(([name], k) => {
    const v = med(all.map((s) => s.out[k][1]));
    lines.push(`| ${name} | ${sec(v)} | ${Number.isFinite(v) ? Math.round((100 * v) / total) + '%' : ''} |`);
  });
  if (all[0].perBand.length > 1) {
    // The k-th band should cost the same whatever the page's height.
    const bandsMed = all[0].perBand.map((_, k) => med(all.map((s) => s.perBand[k])));
    lines.push('', 'Each band in the browser (drawing and encoding until its reply starts), seconds:', '',
               '| ' + bandsMed.map((_, k) => `band ${k + 1}`).join(' | ') + ' |',
               '|' + bandsMed.map(() => '---:').join('|') + '|',
               '| ' + bandsMed.map(sec).join(' | ') + ' |');
  }
  if (all[0].trace.length > 1) {
    lines.push('', `Tarvelo's step trace (TARVELO_TRACE), seconds since the step before:`, '',
               '| step | seconds |', '|---|---:|');
    for (const [name] of all[0].trace) {
      const v = med(all.map((s) => (s.trace.find(([n]) => n === name) || [])[1]));
      lines.push(`| ${name} | ${sec(v)} |`);
    }
  }
  return lines.join('\n');
}

module.exports = { profile, parse, steps };
