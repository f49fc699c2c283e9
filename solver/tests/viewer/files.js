// Checks of the page's exported files, shared by both engines' tests.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');

// A JPEG whose frame header gives the canvas size.
function checkJpeg(file, [w, h]) {
  const b = fs.readFileSync(file);
  assert.equal(b.readUInt16BE(0), 0xffd8, 'JPEG start of image');
  for (let i = 2; i + 9 < b.length;) {
    assert.equal(b[i], 0xff, 'JPEG marker');
    const m = b[i + 1], len = b.readUInt16BE(i + 2);
    if (m >= 0xc0 && m <= 0xc2) {
      assert.deepEqual([b.readUInt16BE(i + 7), b.readUInt16BE(i + 5)], [w, h], 'JPEG size');
      return;
    }
    i += 2 + len;
  }
  assert.fail('no JPEG frame header');
}

// The page's TIFF: little-endian, 10 entries in order, the strip at 140.
function checkTiff(file, [w, h]) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 2), 'II');
  assert.equal(b.readUInt16LE(2), 42);
  assert.equal(b.readUInt32LE(4), 8);
  assert.equal(b.readUInt16LE(8), 10);
  const want = [[256, 4, 1, w], [257, 4, 1, h], [258, 3, 3, 134], [259, 3, 1, 1], [262, 3, 1, 2], [273, 4, 1, 140],
    [277, 3, 1, 3], [278, 4, 1, h], [279, 4, 1, w * h * 3], [284, 3, 1, 1]];
  want.forEach(([tag, type, count, value], i) => {
    const o = 10 + 12 * i;
    const got = [b.readUInt16LE(o), b.readUInt16LE(o + 2), b.readUInt32LE(o + 4),
      type === 3 && count === 1 ? b.readUInt16LE(o + 8) : b.readUInt32LE(o + 8)];
    assert.deepEqual(got, [tag, type, count, value], `TIFF entry ${i}`);
  });
  assert.equal(b.readUInt32LE(130), 0, 'no next directory');
  assert.deepEqual([b.readUInt16LE(134), b.readUInt16LE(136), b.readUInt16LE(138)], [8, 8, 8]);
  assert.equal(b.length, 140 + w * h * 3);
}

module.exports = { checkJpeg, checkTiff };
