'use strict';
// Reads the size and a few pixels of a PNG, BMP or JPEG file, enough to tell whether a
// capture holds the whole page: its size, and probe pixels of known colour at the
// top, the bottom and on both sides of every 16384-row boundary.
const fs = require('fs');
const zlib = require('zlib');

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
    return { width, height, pixels, close: () => fs.closeSync(fd) };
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
  const want = (points) => {
    const rows = new Map();
    for (const [, y] of points) rows.set(y, null);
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
      if (rows.has(y)) rows.set(y, Buffer.from(line));
      prev = line;
    }
    return points.map(([x, y]) => {
      const line = rows.get(y);
      const i = x * channels;
      if (type === 0 || type === 4) return [line[i], line[i], line[i]];
      if (type === 3) return [palette[line[i] * 3], palette[line[i] * 3 + 1], palette[line[i] * 3 + 2]];
      return [line[i], line[i + 1], line[i + 2]];
    });
  };
  return { width, height, pixels: want };
}

// Decoded whole by jpeg-js: slow (seconds for a tall page), but once a page.
function readJpeg(file) {
  const { width, height, data } = require('jpeg-js').decode(fs.readFileSync(file),
    { formatAsRGBA: false, maxResolutionInMP: 500, maxMemoryUsageInMB: 4096 });
  return { width, height, pixels: (points) => points.map(([x, y]) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)]) };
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
  if (picture.width !== Math.round(page.width * scale) || picture.height !== Math.round(page.height * scale))
    return `no: ${picture.width}x${picture.height}`;
  const got = picture.pixels(page.probes.map((p) => [Math.floor(p.x * scale), Math.floor(p.y * scale)]));
  if (picture.close) picture.close();
  for (let k = 0; k < page.probes.length; k++) {
    const want = page.probes[k].rgb;
    if (want.some((c, i) => Math.abs(c - got[k][i]) > slack))
      return `no: row ${page.probes[k].y} is ${got[k].join(',')}, not ${want.join(',')}`;
  }
  return 'yes';
}

module.exports = { checkWhole };
