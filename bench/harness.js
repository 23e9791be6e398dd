#!/usr/bin/env node
// Times whole captures by each tool on each page, alternating A B C A B C, and
// prints one table. bench/run installs, builds and makes the pages, then calls this.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { serve } = require('./lib/serve');
const { checkWhole, pictureHash } = require('./lib/picture');
const { profile } = require('./lib/profile');

function parseArgs(argv) {
  const o = { quick: false, runs: 5, hugeRuns: 3, pages: null, tools: null, micro: true, delay: true,
              profile: true, hyperfine: false, timeout: 180, slow: 60, build: null, pagesDir: null, out: null, work: null,
              views: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i], next = () => argv[++i];
    if (a === '--quick') o.quick = true;
    else if (a === '--runs') o.runs = o.hugeRuns = Number(next());
    else if (a === '--pages') o.pages = next().split(',');
    else if (a === '--tools') o.tools = next().split(',');
    else if (a === '--no-micro') o.micro = false;
    else if (a === '--no-delay') o.delay = false;
    else if (a === '--no-profile') o.profile = false;
    else if (a === '--profile-only') o.profileOnly = true;
    else if (a === '--hyperfine') o.hyperfine = true;
    else if (a === '--timeout') o.timeout = Number(next());
    else if (a === '--slow') o.slow = Number(next());
    else if (a === '--build') o.build = path.resolve(next());
    else if (a === '--pages-dir') o.pagesDir = path.resolve(next());
    else if (a === '--out') o.out = path.resolve(next());
    else if (a === '--work') o.work = path.resolve(next());
    else if (a === '--views') o.views = String(next()).split(',');
    else throw new Error(`unknown option ${a}`);
  }
  // TARVELO_VIEWS's values: a whole number 1 to 8, or auto.
  if (o.views && (o.views.some((v) => !/^([1-8]|auto)$/.test(v)) || new Set(o.views).size !== o.views.length))
    throw new Error(`--views takes a list of different values of 1 to 8 or auto, not ${o.views.join(',')}`);
  if (o.quick) {
    o.runs = Math.min(o.runs, 3);
    o.pages = o.pages || ['small'];
    o.micro = o.delay = o.profile = false;
  }
  return o;
}

function which(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir || '.', name);
    try { fs.accessSync(file, fs.constants.X_OK); return file; } catch { /* next */ }
  }
  return null;
}

const median = (xs) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b), m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Display-free environment: Tarvelo then picks Qt's offscreen platform itself.
function headlessEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Pages of the huge page's number of rounds (hugeRuns), which --runs also sets.
const LONG = ['huge', 'complex', 'rust-vec'];

function tools(o, work) {
  const chromium = process.env.CHROMIUM_BINARY ||
    (fs.existsSync('/usr/lib/chromium/chromium') ? '/usr/lib/chromium/chromium' : which('chromium'));
  const shell = process.env.CHROMIUM_SHELL_BINARY ||
    (fs.existsSync('/usr/lib/chromium/chromium-headless-shell') ? '/usr/lib/chromium/chromium-headless-shell' : null);
  const root = process.getuid && process.getuid() === 0;
  const offscreen = headlessEnv({ QT_QPA_PLATFORM: 'offscreen' });
  const playwright = (name, binary, missing) => ({
    name, ext: 'png', env: headlessEnv({ CHROMIUM_BINARY: binary || '' }),
    ok: () => (!fs.existsSync(path.join(__dirname, 'node_modules', 'playwright-core')) &&
               'playwright-core not installed (npm ci in bench/)') || !!binary || missing,
    argv: (page, url, out) => [process.execPath, path.join(__dirname, 'playwright.js'), out, url, String(page.width)],
  });
  const tarvelo = (name, env, missing) => ({
    name, ext: 'bmp', own: true, env: headlessEnv(env),
    ok: () => (!fs.existsSync(path.join(o.build, 'tarvelo')) && 'not built') || missing || true,
    argv: (page, url, out) => [path.join(o.build, 'tarvelo'), out, url, '0'] });
  const list = [
    tarvelo('tarvelo', {}),
    // Tarvelo on the headless shell, its fallback: faster to start, but it draws some
    // pages differently from the full browser.
    tarvelo('tarvelo-shell', { CHROME_PATH: shell || '' }, !shell && 'no chromium-headless-shell'),
    // Chromium's own command line has no whole-page mode: the window is made the page's size.
    { name: 'chromium-cli', ext: 'png', env: headlessEnv(),
      ok: () => !!chromium || 'no chromium',
      before: () => fs.mkdtempSync(path.join(work, 'profile-')),
      argv: (page, url, out, profileDir) => [chromium, '--headless', `--screenshot=${out}`,
        `--window-size=${page.width},${page.height}`, '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${profileDir}`, ...(root ? ['--no-sandbox'] : []), url] },
    playwright('playwright', chromium, 'no chromium'),
    // Playwright's own downloads use Chromium's headless shell for headless runs: this
    // row compares the same engine as tarvelo-shell, start for start.
    playwright('playwright-shell', shell, 'no chromium-headless-shell'),
    { name: 'cutycapt', ext: 'bmp', env: offscreen,
      ok: () => !!which('cutycapt') || 'not installed',
      argv: (page, url, out) => ['cutycapt', `--url=${url}`, `--out=${out}`, `--min-width=${page.width}`] },
    { name: 'wkhtmltoimage', ext: 'png', env: offscreen,
      ok: () => !!which('wkhtmltoimage') || 'not installed',
      argv: (page, url, out) => ['wkhtmltoimage', '--quiet', '--width', String(page.width), url, out] },
  ];
  return o.tools ? list.filter((t) => o.tools.includes(t.name)) : list;
}

// With --views, each Tarvelo tool is a row for each TARVELO_VIEWS value; the others run once.
function byViews(o, list) {
  const shown = process.env.TARVELO_VIEWS || '-';
  return list.flatMap((t) => {
    if (!t.own) return [{ ...t, key: t.name, views: '-' }];
    if (!o.views) return [{ ...t, key: t.name, views: shown }];
    return o.views.map((v) => ({ ...t, key: `${t.name}-views${v}`, views: v, env: { ...t.env, TARVELO_VIEWS: v } }));
  });
}

function run(measure, argv, env, own, timeout, log) {
  return new Promise((resolve) => {
    const args = [...(own ? ['--own'] : []), '--timeout', String(timeout), '--log', log, '--', ...argv];
    const child = spawn(measure, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('close', () => {
      try { resolve(JSON.parse(text.trim().split('\n').pop())); } catch { resolve({ exit: -1, failed: 'no measure' }); }
    });
  });
}

function tail(file) {
  try { return fs.readFileSync(file, 'utf8').trim().split('\n').slice(-2).join(' | ').slice(0, 200); } catch { return ''; }
}

async function timeTools(o, pages, list, base, work) {
  const measure = path.join(o.build, 'bench', 'micro', 'tarvelo_measure');
  const rows = [];
  for (const page of pages) {
    const url = base + page.file;
    const runs = LONG.includes(page.name) ? o.hugeRuns : o.runs;
    const results = new Map(list.map((t) => [t.key, { samples: [], whole: null, error: null }]));
    // Every picture of a Tarvelo tool must be its warm-up's of the first views value, byte for byte.
    const reference = new Map();
    const compare = (tool, r, out, round) => {
      const hash = pictureHash(out), first = o.views[0];
      if (round === 0 && tool.views === first) reference.set(tool.name, hash);
      if (reference.has(tool.name) && hash !== reference.get(tool.name) && !r.differs)
        r.differs = `differs from views=${first}${round ? ` in run ${round}` : ''}`;
    };
    // Tarvelo's pictures are the page's size times TARVELO_SCALE when it is set.
    const scaleOf = (tool) => (tool.own ? Number(tool.env.TARVELO_SCALE || 1) : 1);
    // Round 0 warms the page cache and is not counted; its picture is the one checked.
    for (let round = 0; round <= runs; round++) {
      for (const tool of list) {
        const r = results.get(tool.key);
        if (r.error) continue;
        const out = path.join(work, `${page.name}-${tool.key}.${tool.ext}`);
        fs.rmSync(out, { force: true });
        const extra = tool.before ? tool.before() : null;
        const log = path.join(work, `${page.name}-${tool.key}.log`);
        const m = await run(measure, tool.argv(page, url, out, extra), tool.env, !!tool.own, o.timeout, log);
        if (extra) fs.rmSync(extra, { recursive: true, force: true });
        if (o.views && tool.own && m.exit === 0 && !m.timeout) compare(tool, r, out, round);
        if (m.exit !== 0 || m.timeout) {
          r.error = m.timeout ? `timed out after ${o.timeout} s` : `exit ${m.exit}: ${tail(log)}`;
          process.stderr.write(`  ${page.name} ${tool.key}: ${r.error}\n`);
        } else if (round === 0) {
          r.whole = checkWhole(out, page, scaleOf(tool));
          // A tool that takes minutes is timed once: its warm-up is its one run.
          if (m.wall > o.slow) {
            r.samples.push(m);
            r.error = `timed once: its run takes over ${o.slow} s`;
            r.once = true;
          }
        } else {
          r.samples.push(m);
        }
        fs.rmSync(out, { force: true });
        process.stderr.write(`  ${page.name} ${round ? `run ${round}/${runs}` : 'warm-up'} ${tool.key}: ` +
          `${f(m.wall)} s, cpu ${f(m.cpu)} s\n`);
      }
    }
    // With --views, the ratio is to Tarvelo's row of the first value.
    const mine = median(results.get(list.find((t) => t.name === 'tarvelo')?.key)?.samples.map((s) => s.wall) || []);
    for (const tool of list) {
      const r = results.get(tool.key);
      const s = r.samples;
      const wall = median(s.map((x) => x.wall));
      // Only the size and the ink of a page without our probes are checked.
      let whole = r.whole === 'yes' && page.inkGap ? 'yes (size and ink only)' : r.whole || '';
      if (r.differs) whole = whole.startsWith('yes') || !whole ? `no: ${r.differs}` : `${whole}; ${r.differs}`;
      rows.push({ page: page.name, size: `${page.width}x${page.height}`, tool: tool.name, views: tool.views, n: s.length,
        wall, ratio: wall / mine, cpu: median(s.map((x) => x.cpu)),
        tree: median(s.map((x) => x.treePeakKiB / 1024)),
        own: tool.own ? median(s.map((x) => x.ownPeakKiB / 1024)) : NaN,
        whole, error: r.once ? null : r.error, once: r.once,
        pictureMiB: page.width * page.height * scaleOf(tool) ** 2 * 4 / 2 ** 20 });
    }
  }
  return rows;
}

const f = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : '-');

function table(rows) {
  const lines = ['| page | tool | views | wall s | x Tarvelo | cpu s | tree peak MiB | own peak MiB | whole page | runs |',
                 '|---|---|---|---:|---:|---:|---:|---:|---|---:|'];
  for (const r of rows) {
    if (r.error && !r.n) {
      lines.push(`| ${r.page} | ${r.tool} | ${r.views} | - | - | - | - | - | ${r.whole || ''} failed: ${r.error.replace(/\|/g, '/')} | 0 |`);
      continue;
    }
    lines.push(`| ${r.page} | ${r.tool} | ${r.views} | ${f(r.wall)} | ${f(r.ratio)} | ${f(r.cpu)} | ${f(r.tree, 0)} | ` +
               `${f(r.own, 0)} | ${r.whole}${r.error ? ` (later: ${r.error.replace(/\|/g, '/')})` : ''} | ${r.n}${r.once ? ' (slow: warm-up only)' : ''} |`);
  }
  const views = new Set(rows.filter((r) => r.tool === 'tarvelo').map((r) => r.views)).size > 1;
  const budget = rows.filter((r) => r.tool === 'tarvelo' && r.n).map((r) =>
    `${r.page}${views ? ` views=${r.views}` : ''} ${f(r.own, 0)} of ${f(1.5 * r.pictureMiB + 100, 0)} MiB`);
  if (budget.length) lines.push('', `Tarvelo's own peak against 1.5 x picture + 100 MiB: ${budget.join('; ')}.`);
  return lines.join('\n');
}

async function delayCheck(o, pages, base, work) {
  const page = pages.find((p) => p.name === 'small') || pages[0];
  const measure = path.join(o.build, 'bench', 'micro', 'tarvelo_measure');
  const cpu = { 0: [], 5: [] }, pairs = [];
  for (let round = 0; round < 5; round++) {
    const got = {};
    for (const delay of [0, 5]) {
      const out = path.join(work, `delay-${delay}.bmp`);
      const m = await run(measure, [path.join(o.build, 'tarvelo'), out, base + page.file, String(delay)],
                          headlessEnv(), false, o.timeout, path.join(work, 'delay.log'));
      fs.rmSync(out, { force: true });
      if (m.exit === 0) cpu[delay].push((got[delay] = m.cpu));
    }
    if (0 in got && 5 in got) pairs.push(got[5] - got[0]);
  }
  // The median of each round's difference: a capture's own cost varies more than the delay's.
  return `Delay check (${page.name}, 5 rounds of no delay then 5 s): cpu ${f(median(cpu[0]))} s with none, ` +
         `${f(median(cpu[5]))} s with 5 s; median difference within a round ${f(median(pairs), 3)} s ` +
         `(${pairs.map((d) => f(d, 2)).join(', ')}).`;
}

function runQuiet(argv, env) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.stderr.on('data', (d) => { text += d; });
    child.on('close', (code) => resolve({ code, text }));
  });
}

// A band as Tarvelo asks for it, so the decoding benchmark sees Chromium's real encoding.
async function realShot(base, pages, work) {
  const page = pages.find((p) => p.name === 'tall');
  if (!page) return null;
  const file = path.join(work, 'tall-band.png');
  const r = await runQuiet([process.execPath, path.join(__dirname, 'shot.js'), file, base + page.file,
                            String(page.width), '16384'], headlessEnv());
  return r.code === 0 ? file : null;
}

async function hyperfine(o, pages, list, base, work) {
  if (!which('hyperfine')) return 'hyperfine is not installed; skipped.';
  const parts = [];
  for (const page of pages) {
    const commands = list.filter((t) => t.name !== 'chromium-cli').map((t) =>
      t.argv(page, base + page.file, path.join(work, `hf-${t.name}.${t.ext}`)).map((a) => `'${a}'`).join(' '));
    const r = await runQuiet(['hyperfine', '-N', '--warmup', '1', '--runs', String(o.runs), '--style', 'basic',
                              ...commands], headlessEnv({ QT_QPA_PLATFORM: 'offscreen' }));
    parts.push(`### hyperfine, ${page.name}\n\n\`\`\`\n${r.text.trim()}\n\`\`\``);
  }
  return parts.join('\n\n');
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  o.build = o.build || path.resolve(__dirname, '..', 'build-bench');
  o.pagesDir = o.pagesDir || path.join(o.build, 'bench-pages');
  // Pictures go to tmpfs where there is one, so the disk's write-back of one run
  // does not slow the next.
  const madeWork = !o.work;
  o.work = o.work || fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'tarvelo-bench-'));
  fs.mkdirSync(o.work, { recursive: true });
  const listed = JSON.parse(fs.readFileSync(path.join(o.pagesDir, 'manifest.json'), 'utf8'));
  // A page make-pages could not have (rust-vec without rust-doc) is listed with why.
  const manifest = listed.filter((p) => !p.missing);
  const pages = o.pages ? manifest.filter((p) => o.pages.includes(p.name)) : manifest;
  const missing = [...listed.filter((p) => p.missing && (!o.pages || o.pages.includes(p.name))).map((p) => `${p.name} (${p.missing})`),
                   ...(o.pages || []).filter((n) => !listed.some((p) => p.name === n)).map((n) => `${n} (no such page)`)];
  const all = tools(o, o.work);
  const list = [], skipped = [];
  for (const t of all) {
    const ok = t.ok();
    if (ok === true) list.push(t); else skipped.push(`${t.name} (${ok})`);
  }
  if (!list.find((t) => t.name === 'tarvelo')) throw new Error('Tarvelo is not built: run bench/run');

  const server = await serve(o.pagesDir);
  const report = [];
  const cores = os.cpus().length;
  report.push(`Machine: ${cores} cores, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ${os.cpus()[0].model.trim()}.`);
  const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
  report.push(`Load average at the start: ${load()}.`);
  report.push(`Medians of ${o.runs} runs a tool (${LONG.join(', ')}: ${o.hugeRuns}), alternating tools in each round, after one warm-up round.`);
  if (o.views) report.push(`Each Tarvelo tool once for each TARVELO_VIEWS of ${o.views.join(', ')}; its pictures compared byte for byte with views=${o.views[0]}'s warm-up.`);
  if (skipped.length) report.push(`Skipped: ${skipped.join(', ')}.`);
  if (missing.length) report.push(`Pages skipped: ${missing.join(', ')}.`);
  try {
    if (o.profileOnly) o.delay = o.micro = false;
    else report.push('', table(await timeTools(o, pages, byViews(o, list), server.base, o.work)));
    if (o.delay) report.push('', await delayCheck(o, manifest, server.base, o.work));
    let shot = null;
    if (o.micro) shot = await realShot(server.base, manifest, o.work);
    if (o.profile) {
      for (const name of ['complex', 'huge', 'tall', 'small']) {
        const page = manifest.find((p) => p.name === name);
        if (page) report.push('', await profile(o, page, server.base, o.work));
      }
    }
    if (o.hyperfine) report.push('', await hyperfine(o, pages, list, server.base, o.work));
    if (o.micro) {
      const micro = path.join(o.build, 'bench', 'micro', 'tarvelo_micro');
      const r = await runQuiet([micro, '--benchmark_counters_tabular=false'],
                               { ...process.env, ...(shot ? { TARVELO_BENCH_SHOT: shot } : {}) });
      report.push('', '### Micro-benchmarks', '', '```', r.text.trim(), '```');
    }
  } finally {
    await server.close();
    if (madeWork) fs.rmSync(o.work, { recursive: true, force: true });
  }
  report.splice(2, 0, `Load average at the end: ${load()}.`);
  const text = report.join('\n') + '\n';
  process.stdout.write('\n' + text);
  if (o.out) fs.writeFileSync(o.out, text);
}

main().catch((error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
