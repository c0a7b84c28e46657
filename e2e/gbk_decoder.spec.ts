// The back end's GBK decoder against the browser's own: every two-byte sequence, the
// single bytes around them, a sweep of four-byte sequences and broken tails, decoded by
// read_file (a .txt that is not UTF-8 and has no byte-order mark) and by TextDecoder('gbk').
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './serve';

function samples(): number[][] {
  const out: number[][] = [];
  for (let lead = 0x81; lead <= 0xfe; lead++) {
    for (let trail = 0x40; trail <= 0xff; trail++) out.push([lead, trail]);
  }
  for (const single of [0x80, 0xff, 0x81]) out.push([single]);
  // Four-byte sequences across the ranges index, including pointers without a code point.
  for (let b1 = 0x81; b1 <= 0xfe; b1 += 5) {
    for (let b3 = 0x81; b3 <= 0xfe; b3 += 17) out.push([b1, 0x30 + (b1 % 10), b3, 0x30 + (b3 % 10)]);
  }
  out.push([0x84, 0x31, 0xa4, 0x39], [0x84, 0x31, 0xa5, 0x30], [0xe3, 0x32, 0x9a, 0x35], [0xe3, 0x32, 0x9a, 0x36]);
  out.push([0x81, 0x30], [0x81, 0x30, 0x81], [0x81, 0x30, 0x20, 0x30], [0x81, 0x30, 0x81, 0x20]);
  return out;
}

test('GBK decoding matches the browser for every two-byte sequence', async ({ page, served }) => {
  const lines = samples();
  const bytes: number[] = [];
  for (const s of lines) bytes.push(...s, 0x0a);
  const path = join(served.home, 'gbk-sweep.txt');
  writeFileSync(path, Buffer.from(bytes));

  await page.goto(served.url);
  const result = await page.evaluate(
    async ({ token, path, bytes }) => {
      const r = await fetch('/ipc/read_file', {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ path }),
      });
      const ours = await r.json();
      const theirs = new TextDecoder('gbk').decode(new Uint8Array(bytes));
      return { status: r.status, ours, theirs };
    },
    { token: served.token, path, bytes },
  );
  expect(result.status).toBe(200);
  const ours = (result.ours as string).split('\n');
  const theirs = result.theirs.split('\n');
  const hex = (s: number[]) => s.map((b) => b.toString(16).padStart(2, '0')).join(' ');
  const cp = (s: string) => [...s].map((c) => 'U+' + c.codePointAt(0)!.toString(16).toUpperCase()).join(' ');
  const mismatches: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (ours[i] !== theirs[i]) mismatches.push(`${hex(lines[i])}: ours ${cp(ours[i] ?? '')}, browser ${cp(theirs[i] ?? '')}`);
  }
  expect(mismatches.slice(0, 40)).toEqual([]);
  expect(ours.length).toBe(theirs.length);
});
