// The built-in skill catalogue as the running page has it: a harness built by Vite (so the skill
// documents come in through the same compile-time import as in the program) lists the skills on a
// page served by kavi-serve, and the program's own bundle carries every document.
import { get } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { expect, test } from './serve';

const MODULE_URL = '/__e2e/skills.js';
let harness: Promise<string> | null = null;

/** The catalogue and a tiny list renderer as one module, built once per worker; never shipped. */
function skillsHarness(): Promise<string> {
  harness ??= (async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kavi-e2e-skills-'));
    const entry = join(dir, 'entry.ts');
    writeFileSync(
      entry,
      [
        `import { BUILT_IN_WRITING_SKILLS } from ${JSON.stringify(resolve('ui/project/skills/catalogue.ts'))};`,
        'export function showSkills(): number {',
        "  const list = document.createElement('ol');",
        "  list.id = 'e2e-skills';",
        '  for (const s of BUILT_IN_WRITING_SKILLS) {',
        "    const item = document.createElement('li');",
        '    item.dataset.id = s.id;',
        '    item.textContent = s.name;',
        '    list.append(item);',
        '  }',
        '  document.body.append(list);',
        '  return BUILT_IN_WRITING_SKILLS.length;',
        '}',
      ].join('\n'),
    );
    const out = await build({
      configFile: false,
      root: process.cwd(),
      logLevel: 'silent',
      build: { write: false, minify: false, lib: { entry, formats: ['es'], fileName: 'skills' } },
    });
    const result = Array.isArray(out) ? out[0] : out;
    if (!('output' in result)) throw new Error('vite build gave no output');
    return result.output[0].type === 'chunk' ? result.output[0].code : '';
  })();
  return harness;
}

const SKILL_ROOT = resolve('skills/RovizUze');
const documents = readdirSync(SKILL_ROOT).flatMap((family) =>
  readdirSync(join(SKILL_ROOT, family)).map((name) => readFileSync(join(SKILL_ROOT, family, name, 'SKILL.md'), 'utf8')),
);
const h1 = (text: string) => text.split('\r\n').find((l) => l.startsWith('# '))!.slice(2);

test('the page lists the 96 built-in skills from the compiled-in documents', async ({ page, served }) => {
  const code = await skillsHarness();
  await page.route(`**${MODULE_URL}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: code }));
  await page.goto(served.url);
  const count = await page.evaluate(async (src) => {
    const mod = (await import(src)) as { showSkills: () => number };
    return mod.showSkills();
  }, MODULE_URL);
  expect(count).toBe(96);
  const items = page.locator('#e2e-skills > li');
  await expect(items).toHaveCount(96);
  await expect(items.first()).toHaveText('章节承接');
  await expect(items.nth(23)).toHaveText('金句设计');
  await expect(page.locator('#e2e-skills > li[data-id="rovizuze:juangangzhedieshu"]')).toHaveText('juangangzhedieshu');
  const ids = await items.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.id ?? ''));
  expect(ids.filter((id) => id.startsWith('rovizuze:'))).toHaveLength(72);
});

// The page's answers carry a content security policy listing every script's hash, longer than
// Node's default 16 KiB for a head (browsers allow far more).
function getText(url: string): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    get(url, { maxHeaderSize: 256 * 1024 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk: string) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, text }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

test('the bundle kavi-serve hands out carries every skill document', async ({ served }) => {
  // Follow the page's scripts and the chunks they import, as the browser would.
  const seen = new Set<string>();
  const queue: string[] = [];
  const html = (await getText(served.origin + '/')).text;
  for (const m of html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.js)"/g)) queue.push(m[1]);
  let code = '';
  while (queue.length > 0) {
    const path = queue.shift()!;
    if (seen.has(path)) continue;
    seen.add(path);
    const res = await getText(served.origin + path);
    expect(res.status, path).toBe(200);
    const text = res.text;
    code += text;
    for (const m of text.matchAll(/["'`](?:\.\/|\/assets\/)([\w.-]+\.js)["'`]/g)) queue.push(`/assets/${m[1]}`);
  }
  expect(documents).toHaveLength(72);
  const missing = documents.map(h1).filter((title) => !code.includes(`# ${title}`));
  expect(missing).toEqual([]);
});
