'use strict';
// Reads the size and a few pixels of a PNG, BMP or JPEG file, enough to tell whether a
// capture holds the whole page: its size, and probe pixels of known colour at the
// top, the bottom and on both sides of every 16384-row boundary.
const fs = require('fs');
const zlib = require('zlib');
const crypto = require('crypto');

function readBmp(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const head = Buffer.alloc(54);
    fs.readSync(fd, head, 0, 54, 0);
    if (head.toString('latin1', 0, 2) !== 'BM') throw new Error('not a BMP file');
    const offset = head.readUInt32LE(10);
    const width = head.readInt32LE(18);
    const rawHeight = head.readInt32LE(22);
    const bpp = head.readUInt16LE(28);
    if (bpp !== 24 && bpp !== 32) throw new Error(`BMP of ${bpp} bits a pixel is not checked`);
    const height = Math.abs(rawHeight);
    const stride = Math.ceil((width * bpp) / 32) * 4;
    // Only the probed pixels are read: a huge page's file is half a gigabyte.
    const pixels = (points) => points.map(([x, y]) => {
      const row = rawHeight > 0 ? height - 1 - y : y;
      const b = Buffer.alloc(4);
      fs.readSync(fd, b, 0, bpp / 8, offset + row * stride + x * (bpp / 8));
      return [b[2], b[1], b[0]];
    });
    // Every row top to bottom, as (y, line, bytes a pixel, offsets of red, green, blue).
    const scan = (visit) => {
      const chunk = Math.max(1, Math.floor(2 ** 23 / stride)), buffer = Buffer.alloc(chunk * stride);
      for (let first = 0; first < height; first += chunk) {
        const n = Math.min(chunk, height - first);
        // Bottom-up rows are read backwards, a chunk at a time.
        const start = rawHeight > 0 ? height - first - n : first;
        fs.readSync(fd, buffer, 0, n * stride, offset + start * stride);
        for (let k = 0; k < n; k++) {
          const at = (rawHeight > 0 ? n - 1 - k : k) * stride;
          visit(first + k, buffer.subarray(at, at + stride), bpp / 8, 2, 1, 0);
        }
      }
    };
    return { width, height, pixels, scan, close: () => fs.closeSync(fd) };
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
}

function paeth(a, b, c) {
  const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function readPng(file) {
  const data = fs.readFileSync(file);
  if (data.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG file');
  let at = 8, width = 0, height = 0, depth = 0, type = 0, interlace = 0, palette = null;
  const idat = [];
  while (at < data.length) {
    const length = data.readUInt32BE(at);
    const kind = data.toString('latin1', at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      depth = body[8]; type = body[9]; interlace = body[12];
    } else if (kind === 'PLTE') palette = body;
    else if (kind === 'IDAT') idat.push(body);
    else if (kind === 'IEND') break;
    at += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[type];
  if (depth !== 8 || interlace || !channels) throw new Error(`PNG of depth ${depth}, type ${type}, interlace ${interlace} is not checked`);
  const raw = zlib.inflateSync(Buffer.concat(idat), { maxOutputLength: 2 ** 32 });
  const stride = width * channels;
  const unfilter = (visit) => {
    let prev = Buffer.alloc(stride);
    for (let y = 0; y < height; y++) {
      const start = y * (stride + 1);
      const filter = raw[start];
      const line = raw.subarray(start + 1, start + 1 + stride);
      for (let i = 0; i < stride; i++) {
        const left = i >= channels ? line[i - channels] : 0;
        const up = prev[i];
        const corner = i >= channels ? prev[i - channels] : 0;
        if (filter === 1) line[i] = (line[i] + left) & 255;
        else if (filter === 2) line[i] = (line[i] + up) & 255;
        else if (filter === 3) line[i] = (line[i] + ((left + up) >> 1)) & 255;
        else if (filter === 4) line[i] = (line[i] + paeth(left, up, corner)) & 255;
      }
      visit(y, line);
      prev = line;
    }
  };
  const want = (points) => {
    const rows = new Map();
    for (const [, y] of points) rows.set(y, null);
    unfilter((y, line) => { if (rows.has(y)) rows.set(y, Buffer.from(line)); });
    return points.map(([x, y]) => {
      const line = rows.get(y);
      const i = x * channels;
      if (type === 0 || type === 4) return [line[i], line[i], line[i]];
      if (type === 3) return [palette[line[i] * 3], palette[line[i] * 3 + 1], palette[line[i] * 3 + 2]];
      return [line[i], line[i + 1], line[i + 2]];
    });
  };
  const scan = (visit) => unfilter((y, line) => {
    if (type === 2 || type === 6) return visit(y, line, channels, 0, 1, 2);
    const rgb = Buffer.alloc(width * 3);
    for (let x = 0; x < width; x++) {
      const c = type === 3 ? palette.subarray(line[x] * 3, line[x] * 3 + 3) : [line[x * channels]];
      rgb[x * 3] = c[0]; rgb[x * 3 + 1] = c[1 % c.length]; rgb[x * 3 + 2] = c[2 % c.length];
    }
    visit(y, rgb, 3, 0, 1, 2);
  });
  return { width, height, pixels: want, scan };
}

// Decoded whole by jpeg-js: slow (seconds for a tall page), but once a page.
function readJpeg(file) {
  const { width, height, data } = require('jpeg-js').decode(fs.readFileSync(file),
    { formatAsRGBA: false, maxResolutionInMP: 500, maxMemoryUsageInMB: 4096 });
  const scan = (visit) => { for (let y = 0; y < height; y++) visit(y, data.subarray(y * width * 3, (y + 1) * width * 3), 3, 0, 1, 2); };
  return { width, height, scan, pixels: (points) => points.map(([x, y]) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)]) };
}

// For a page whose content is not ours to mark (probes: []): a run of `gap` rows with
// no dark pixel is a blank band, as no gap between lines of the page is that tall, and
// a row with no light pixel is a band left black (the page's background shows in every row).
function checkInk(picture, gap) {
  let blankFrom = 0, failed = null;
  picture.scan((y, line, step, r, g, b) => {
    if (failed) return;
    let dark = false, light = false;
    for (let i = 0; i < line.length && !(dark && light); i += step) {
      const sum = line[i + r] + line[i + g] + line[i + b];
      if (sum < 384) dark = true;
      else if (sum > 720) light = true;
    }
    if (!light) failed = `no: row ${y} has no background`;
    else if (dark) blankFrom = y + 1;
    else if (y + 1 - blankFrom >= gap) failed = `no: rows ${blankFrom} to ${y} hold no text`;
  });
  return failed;
}

// 'yes' or why not; scale: the device pixels a CSS pixel Tarvelo drew at (TARVELO_SCALE).
function checkWhole(file, page, scale = 1) {
  let picture;
  let slack = 3;  // for colour management; a blank or repeated band is far off
  try {
    const magic = Buffer.alloc(2);
    const fd = fs.openSync(file, 'r');
    fs.readSync(fd, magic, 0, 2, 0);
    fs.closeSync(fd);
    const kind = magic.toString('latin1');
    if (kind === '\xff\xd8') slack = 8;  // and for JPEG's loss, small in a flat colour
    picture = kind === 'BM' ? readBmp(file) : kind === '\xff\xd8' ? readJpeg(file) : readPng(file);
  } catch (error) {
    return `no: ${error.code === 'ENOENT' ? 'no picture' : error.message}`;
  }
  try {
    // A page of someone else's is only known to about its height: its layout follows
    // the browser's text layout from version to version.
    const rows = page.heightSlack ? page.heightSlack * page.height * scale : 0;
    if (picture.width !== Math.round(page.width * scale) || Math.abs(picture.height - Math.round(page.height * scale)) > rows)
      return `no: ${picture.width}x${picture.height}`;
    const got = page.probes.length ? picture.pixels(page.probes.map((p) => [Math.floor(p.x * scale), Math.floor(p.y * scale)])) : [];
    for (let k = 0; k < page.probes.length; k++) {
      const want = page.probes[k].rgb;
      if (want.some((c, i) => Math.abs(c - got[k][i]) > slack))
        return `no: row ${page.probes[k].y} is ${got[k].join(',')}, not ${want.join(',')}`;
    }
    return (page.inkGap && checkInk(picture, Math.round(page.inkGap * scale))) || 'yes';
  } finally {
    if (picture.close) picture.close();
  }
}

// The same bytes, told apart without keeping a second picture of hundreds of MB.
function pictureHash(file) {
  const hash = crypto.createHash('sha1'), fd = fs.openSync(file, 'r'), buffer = Buffer.alloc(2 ** 23);
  try {
    for (let n; (n = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0;) hash.update(buffer.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

module.exports = { checkWhole, pictureHash };
