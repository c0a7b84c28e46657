// @vitest-environment node
// The back end's catalogue and the page must agree on every fact of every page: a generated corpus
// of awkward pages is written to a temporary folder, the back end's dump tool scans it, and each
// row is compared with what the page's own functions read from the same file.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { frontLines, pageFacts } from './page-facts';

const DUMP = resolve(process.env.KAVI_CATALOGUE_DUMP ?? 'build/release/kavi-catalogue-dump');

// A small deterministic generator: the same corpus on every run, so a failure can be replayed.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const FRONTS = [
  '',
  '---\ntitle: 第{n}章 夜行\nchapter_number: {n}\nchapter_status: final\n---\n',
  '---\r\ntitle: "第{n}章：\\"引号\\"与 $& 符号"\r\nchapter_number: "{n}"\r\nchapter_status: "draft"\r\n---\r\n',
  "---\ntitle: '单引号''标题'\nchapter_number: 0\ntype: chapter\ntags: [甲, \"乙\", 'c d']\n---\n",
  '---\ntitle: "坏的 YAML\nchapter_number: 2.5\nchapter_status: revised\nchapter_status:  archived \n---\n',
  '---\ntitle:\nchapter_number: -3\naliases:\n  - 小林\n  - "林 风"\nsources:\n - 来源一\n - [[来源二]]\n---\n',
  '---\ntype: entity\ntags:\n  - 人物\n  - 主角\norigin: web-clip\ntitle: 　全角空格标题　\n---\n',
  '---\nchapter_number: abc\ntitle: [不是列表]\n---',
  '---\nnot closed\ntitle: 没有结尾\n',
  '---\n---\n',
  '---\n# 注释里的标题\ntype:\n---\n',
  '---\ntitle: 档案\nrelated: [林风, "[[苏晴|晴儿]]"]\noutline_type: volume\nsnapshot_id: "ch-{n}.snapshot.json"\nis_historical: true\n---\n',
  '---\nrelated:\n  - [[甲]]\n  -  乙 \nsnapshotId: late\nsnapshot: \'early\'\nis_historical:\n---\n',
];

const BODIES = [
  '# 第{n}章 标题\n\n林风推开门。　他笑了😀，说："好。"\n',
  '正文没有标题，只有\t制表符\v和\f换页符 与 NBSP\u00a0与零宽\u200b字符。\n',
  '#不是标题\n## 二级标题\n# 真正的一级标题  \n内容\n',
  '见[[林风]]与[[苏晴|晴儿]]，`代码里的 [[链接]]`，以及\n```\n[[代码块里的链接]]\n```\n和[[ 空格 ]]、[[]]、[[a]]b]]。\n',
  '## 关系\n- [[林风]] — 敌对\n- [[苏晴]]: 盟友\n  - [[王五|老王]] ：师徒 \n- [[空]] —\n-[[紧贴]]-同门\n',
  '',
  '\n\n\n',
  '😀😀😀 emoji 🏯🧧 与组合字符 é 和 👨‍👩‍👧\r\n第二行\r\n# 标题在后\r\n',
  '　　全角缩进的段落。\u3000\u3000\n\n　　第二段。\n',
];

interface Written {
  rel: string;
  text: string;
  bytes: Buffer;
}

function corpus(root: string): Written[] {
  const next = rng(20261218);
  const pick = <T,>(list: T[]) => list[Math.floor(next() * list.length)];
  const out: Written[] = [];
  const write = (rel: string, bytes: Buffer, text: string) => {
    const full = join(root, rel);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, bytes);
    out.push({ rel, text, bytes });
  };
  const folders = ['wiki/chapters', 'wiki/chapters/第一卷 风起', 'wiki/outlines', 'wiki/人物', 'wiki/concepts/深/更深', '笔记'];
  // Every front matter with every body once, then random mixes with the other encodings.
  let n = 0;
  for (const f of FRONTS) {
    for (const b of BODIES) {
      n += 1;
      const text = (f + b).replaceAll('{n}', String(n));
      write(`${pick(folders)}/第${n}章-${pick(['夜行', 'a-b-c', '空 格', 'Émile', '尾声（2025版）'])}.md`, Buffer.from(text, 'utf8'), text);
    }
  }
  for (let i = 0; i < 60; i++) {
    n += 1;
    let text = (pick(FRONTS) + pick(BODIES) + pick(BODIES)).replaceAll('{n}', String(n));
    if (next() < 0.3) text = text.replace(/\n/g, '\r\n');
    const bom = next() < 0.25;
    const bytes = Buffer.concat([bom ? Buffer.from([0xef, 0xbb, 0xbf]) : Buffer.alloc(0), Buffer.from(text, 'utf8')]);
    write(`${pick(folders)}/页${n}.${next() < 0.1 ? 'MD' : 'md'}`, bytes, text);
  }
  // UTF-16 with a byte-order mark, an empty file, a page holding only a BOM.
  const u16 = '---\ntitle: 十六位\n---\n# 标题\n正文[[链接]]😀\n';
  write('wiki/人物/utf16.md', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(u16, 'utf16le')]), u16);
  write('wiki/chapters/空.md', Buffer.alloc(0), '');
  write('wiki/chapters/只有BOM.md', Buffer.from([0xef, 0xbb, 0xbf]), '');
  // What is never listed: hidden folders and files, other kinds of files.
  for (const rel of ['.kavi/隐藏.md', 'wiki/.trash/删.md', 'wiki/.隐藏.md', 'wiki/chapters/图.png', 'wiki/chapters/说明.txt']) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), '# 不应列出');
  }
  return out;
}

interface Snapshot {
  fields: string[];
  rows: unknown[][];
}

describe('the back end and the page read the same facts from every page', () => {
  let root = '';
  let written: Written[] = [];
  let rows = new Map<string, Record<string, unknown>>();

  beforeAll(() => {
    if (!existsSync(DUMP)) throw new Error(`kavi-catalogue-dump not found at ${DUMP}; build it or set KAVI_CATALOGUE_DUMP`);
    root = mkdtempSync(join(tmpdir(), 'kavi-catalogue-facts-'));
    written = corpus(root);
    symlinkSync(join(root, 'nowhere.md'), join(root, 'wiki/chapters/断链.md'));
    const answer = JSON.parse(execFileSync(DUMP, [root], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 })) as Snapshot;
    rows = new Map(answer.rows.map((r) => [String(r[answer.fields.indexOf('path')]), Object.fromEntries(answer.fields.map((f, i) => [f, r[i]]))]));
  });

  afterAll(() => {
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('lists every Markdown page and nothing hidden or of another kind; a file it cannot read is listed as unreadable', () => {
    expect([...rows.keys()].sort()).toEqual([...written.map((w) => w.rel), 'wiki/chapters/断链.md'].sort());
    expect(rows.get('wiki/chapters/断链.md')?.unreadable).toBe(true);
  });

  it('gives each page the size, count, title, numbers, kinds, lists, links, relations and origin the page reads', () => {
    const mismatches: string[] = [];
    for (const w of written) {
      const row = rows.get(w.rel);
      if (!row) continue;
      const f = pageFacts(w.rel, w.text);
      const expected: Record<string, unknown> = {
        size: w.bytes.length,
        chars: f.chars,
        title: f.title,
        chapterNumber: f.chapterNumber,
        chapterStatus: f.chapterStatus,
        type: f.type,
        tags: f.tags,
        aliases: f.aliases,
        sources: f.sources,
        links: f.links,
        relations: f.relations,
        unreadable: false,
        origin: frontLines(w.text).origin ?? null,
        related: f.related,
        outlineType: f.outlineType,
        snapshot: f.snapshot,
        historical: f.historical,
      };
      for (const [key, want] of Object.entries(expected)) {
        if (JSON.stringify(row[key]) !== JSON.stringify(want)) mismatches.push(`${w.rel} ${key}: back end ${JSON.stringify(row[key])}, page ${JSON.stringify(want)}`);
      }
    }
    expect(mismatches).toEqual([]);
    expect(written.length).toBeGreaterThan(150);
  });
});
