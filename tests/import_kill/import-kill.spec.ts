// kavi-serve killed with SIGKILL while the page imports reference books into 拆书库, round after
// round. After every restart, once the library view has loaded: each import that stopped before
// publishing is offered 继续导入 (and is continued) or was cleaned up; no book folder without
// metadata, no task folder without a record and no work area of a finished task remains; every
// library entry is a whole book; and the writer's own files are byte for byte what they were.
// At the end every novel is published exactly once, with the chapters the split gives.
//
//   KAVI_SERVE=build/release/kavi-serve npx playwright test -c tests/import_kill/playwright.config.ts
//   (IMPORT_KILL_ROUNDS=n for another number of rounds; 20 by default)
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { makeNovel } from '../../bench/import/make-novel.mjs';
import { createNovel } from '../../e2e/shelf';
import { openCreationTool } from '../../e2e/writer';

const ROUNDS = Number(process.env.IMPORT_KILL_ROUNDS ?? 20);
const BIN = process.env.KAVI_SERVE ?? 'build/release/kavi-serve';

interface Run {
  child: ChildProcess;
  url: string;
}

function start(home: string): Promise<Run> {
  const child = spawn(BIN, [], { env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') }, stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('kavi-serve printed no address')), 20_000);
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString('utf8');
      const m = /^kavi-serve: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+\S*)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.once('exit', (code) => reject(new Error(`kavi-serve exited with ${code}`)));
  });
}

function kill(run: Run): Promise<void> {
  return new Promise((resolve) => {
    if (run.child.exitCode !== null || run.child.signalCode !== null) return resolve();
    run.child.once('exit', () => resolve());
    run.child.kill('SIGKILL');
  });
}

const digest = (path: string) => createHash('sha256').update(readFileSync(path)).digest('hex');
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8'));
const dirs = (path: string) => (existsSync(path) ? readdirSync(path).filter((n) => statSync(join(path, n)).isDirectory()) : []);

/** Files (not empty folders) under `path`, relative. */
/** ".{name}.{19 digits}.tmp": the name every atomic write and copy of the program gives its temporary file. */
function isProgramTempName(name: string): boolean {
  return /^\..+\.\d{19}\.tmp$/.test(name);
}

function filesUnder(path: string, prefix = ''): string[] {
  if (!existsSync(path)) return [];
  return readdirSync(path).flatMap((n) => (statSync(join(path, n)).isDirectory() ? filesUnder(join(path, n), `${prefix}${n}/`) : [`${prefix}${n}`]));
}

interface TaskRecord {
  status: string;
  sourceSha256: string | null;
  cachedSourcePath: string;
  projectPath: string;
  bookId: string;
  originalPath: string;
}

const isResumable = (task: TaskRecord, folder: string) =>
  ['interrupted', 'cancelled', 'queued'].includes(task.status) && !!task.sourceSha256 && task.cachedSourcePath === `${task.projectPath}/book-analysis/import-tasks/${folder}/source.txt`;

function resumableOnDisk(project: string): number {
  const tasks = join(project, 'book-analysis', 'import-tasks');
  return dirs(tasks).filter((n) => existsSync(join(tasks, n, 'task.json')) && isResumable(readJson(join(tasks, n, 'task.json')), n)).length;
}

function runningOnDisk(project: string): number {
  const tasks = join(project, 'book-analysis', 'import-tasks');
  return dirs(tasks).filter((n) => existsSync(join(tasks, n, 'task.json')) && ['copying', 'splitting'].includes(readJson(join(tasks, n, 'task.json')).status)).length;
}

/** What must hold on disk once the library view has loaded after a restart, before anything runs. */
function problemsOnDisk(project: string): string[] {
  const problems: string[] = [];
  const root = join(project, 'book-analysis');
  // An import writes its chapters into its book's folder: one that can be continued keeps them there.
  const taskRoot = join(root, 'import-tasks');
  const continuing = new Set(dirs(taskRoot).filter((n) => existsSync(join(taskRoot, n, 'task.json')) && isResumable(readJson(join(taskRoot, n, 'task.json')), n)).map((n) => readJson(join(taskRoot, n, 'task.json')).bookId));
  for (const name of dirs(root).filter((n) => n.startsWith('book-') && !continuing.has(n))) {
    if (!existsSync(join(root, name, 'metadata.json'))) problems.push(`unpublished book folder ${name} outlived the restart (${filesUnder(join(root, name)).length} files)`);
  }
  if (existsSync(join(root, 'library.json'))) {
    const index = readJson(join(root, 'library.json'));
    if (index.version !== 1 || !Array.isArray(index.entries)) problems.push('library.json is not a library index');
    for (const e of index.entries ?? []) {
      const book = join(root, e.bookId);
      if (!existsSync(join(book, 'metadata.json'))) problems.push(`library entry ${e.bookId} has no metadata`);
      // A kill while a resumed import copies its chapters again over a published book leaves the
      // copy's temporary files beside them (hidden, under the program's one temporary name, removed
      // at a later open once no writer can still be at work on them): they are no chapter.
      const chapters = filesUnder(join(book, 'chapters')).filter((f) => !isProgramTempName(f.slice(f.lastIndexOf('/') + 1))).length;
      if (chapters !== e.totalChapters) problems.push(`library entry ${e.bookId}: ${chapters} chapter files for ${e.totalChapters} chapters`);
      if (!existsSync(join(book, 'source.txt'))) problems.push(`library entry ${e.bookId} has no source`);
    }
  }
  const tasks = join(root, 'import-tasks');
  for (const name of dirs(tasks)) {
    const folder = join(tasks, name);
    if (!existsSync(join(folder, 'task.json'))) {
      problems.push(`task folder ${name} has no record`);
      continue;
    }
    const task = readJson(join(folder, 'task.json'));
    const resumable = isResumable(task, name);
    const left = filesUnder(folder).filter((f) => f !== 'task.json');
    if (!resumable && left.length) problems.push(`task ${name} (${task.status}) keeps ${left.length} work files: ${left.slice(0, 3).join(', ')}`);
    if (task.status === 'completed' && !existsSync(join(root, task.bookId, 'metadata.json'))) problems.push(`completed task ${name} has no published book`);
  }
  return problems;
}

async function openLibrary(page: Page, url: string) {
  // Only the address's fragment may differ from the run before: the page must load itself again.
  await Promise.all([page.waitForEvent('load'), page.goto(url)]);
  // The program opens the novel it had open, or shows the shelf.
  const shelved = page.getByRole('button', { name: '打开小说：长夜' });
  const opened = page.locator('.ui-test-project-name');
  await expect(shelved.or(opened)).toBeVisible();
  if (await shelved.isVisible()) await shelved.click();
  await expect(opened).toHaveText('长夜');
  await openCreationTool(page, '拆书库');
  await expect(page.getByRole('complementary', { name: '作品库' }).getByText(/^已分析 \d+ 部作品$/)).toBeVisible();
}

async function chooseAndImport(page: Page, path: string) {
  await page.getByRole('button', { name: '导入作品' }).click();
  const dialog = page.getByRole('dialog', { name: /导入小说/ });
  await dialog.getByRole('button', { name: '选择文件' }).click();
  const chooser = page.getByTestId('kavi-dialog');
  await chooser.getByTestId('kavi-dialog-path').fill(path);
  await chooser.getByTestId('kavi-dialog-ok').click();
  await expect(dialog.getByText(/\.txt$/).first()).toBeVisible();
  await dialog.getByRole('button', { name: '开始导入' }).click();
  await expect(dialog).toHaveCount(0);
}

test('imports killed at random moments resume or are cleaned, and leave no orphan behind', async ({ page }) => {
  page.setDefaultTimeout(30_000);
  const home = mkdtempSync(join(tmpdir(), 'kavi-import-kill-'));
  let run: Run | null = null;
  try {
    const downloads = join(home, '下载');
    mkdirSync(downloads, { recursive: true });
    // One novel per import, each a little longer than the one before so no two are the same text.
    const novels: Array<{ path: string; sha: string; chapters: number; title: string }> = [];
    const nextNovel = () => {
      const i = novels.length;
      const chapters = 1500 + i * 7;
      const path = join(downloads, `长河${i + 1}.txt`);
      writeFileSync(path, makeNovel({ chapters, chars: chapters * 300, perVolume: 100, crlf: i % 2 === 1 }).text);
      novels.push({ path, sha: digest(path), chapters, title: `长河${i + 1}` });
      return path;
    };
    // A chapter file of the writer's own novel, which nothing of the import may touch.
    run = await start(home);
    await page.goto(run.url);
    const project = await createNovel(page, '长夜', join(home, '写作'));
    const own = join(project, '写作笔记.md');
    writeFileSync(own, '# 笔记\n\n不可被导入改动。\n');
    const ownSha = digest(own);
    await openCreationTool(page, '拆书库');

    const rng = (() => {
      let s = Number(process.env.IMPORT_KILL_SEED ?? Date.now() % 100000);
      console.log(`导入强杀：随机种子 ${s}（IMPORT_KILL_SEED=${s} 可重放）`);
      return () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) >>> 8) / 16777216;
    })();
    let resumed = 0;
    let cleanedAway = 0;
    let cutWhilePublishing = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const resume = page.getByRole('button', { name: '继续导入' });
      if ((await resume.count()) > 0) {
        await resume.first().click();
        resumed++;
      } else await chooseAndImport(page, nextNovel());
      await page.waitForTimeout(100 + rng() * 1800);
      await kill(run);
      // What the kill cut short, before the next start clears it.
      const root = join(project, 'book-analysis');
      if (dirs(root).some((n) => n.startsWith('book-') && !existsSync(join(root, n, 'metadata.json')))) cutWhilePublishing++;

      run = await start(home);
      await openLibrary(page, run.url);
      // The store has loaded (and cleaned) once the import list shows a row.
      await expect(page.getByRole('region', { name: '最近导入' }).getByRole('listitem').first()).toBeVisible();
      const problems = problemsOnDisk(project);
      expect(problems, `round ${round + 1}`).toEqual([]);
      // Every import that can go on is offered 继续导入.
      await expect(page.getByRole('button', { name: '继续导入' }), `round ${round + 1}: ${await page.getByRole('region', { name: '最近导入' }).innerText()}`).toHaveCount(resumableOnDisk(project));
      for (const n of novels) expect(digest(n.path), `round ${round + 1}: ${n.path}`).toBe(n.sha);
      expect(digest(own)).toBe(ownSha);
      const tasks = dirs(join(project, 'book-analysis', 'import-tasks')).map((n) => readJson(join(project, 'book-analysis', 'import-tasks', n, 'task.json')));
      cleanedAway += tasks.filter((t) => t.status === 'interrupted' && !t.sourceSha256).length;
    }

    // The last start: everything that stopped is continued to its end.
    for (let guard = 0; guard < novels.length * 2; guard++) {
      const resume = page.getByRole('button', { name: '继续导入' });
      if ((await resume.count()) === 0) break;
      const waiting = resumableOnDisk(project);
      await resume.first().click();
      // Continued to its end: published (or skipped), neither waiting nor running on disk.
      await expect.poll(() => resumableOnDisk(project) < waiting && runningOnDisk(project) === 0, { timeout: 120_000 }).toBe(true);
    }
    const root = join(project, 'book-analysis');
    const index = readJson(join(root, 'library.json'));
    const tasks = dirs(join(root, 'import-tasks')).map((n) => readJson(join(root, 'import-tasks', n, 'task.json')));
    // Every novel whose import was not refused by a kill before its source was cached is in the
    // library exactly once; one whose caching was cut short was cleaned and can be imported again.
    for (const n of novels) {
      const mine = tasks.filter((t) => t.originalPath === n.path);
      const published = index.entries.filter((e: { title: string }) => e.title === n.title);
      if (mine.some((t) => t.status === 'completed')) {
        expect(published, n.title).toHaveLength(1);
        expect(published[0].totalChapters, n.title).toBe(n.chapters);
        const first = readFileSync(join(root, published[0].bookId, 'chapters', 'ch-0001.md'), 'utf8');
        expect(first, n.title).toMatch(/^---\nid: ch-0001\ntitle: 第一章 /);
      } else {
        expect(published, n.title).toHaveLength(0);
        expect(mine.map((t) => [t.status, Boolean(t.sourceSha256)]), n.title).toEqual(mine.map(() => ['interrupted', false]));
      }
    }
    expect(problemsOnDisk(project)).toEqual([]);
    // A loop whose kills all came after the imports had finished would prove nothing.
    expect(resumed, 'no kill ever cut an import short').toBeGreaterThan(0);
    console.log(`导入强杀：${ROUNDS} 轮，继续导入 ${resumed} 次，${novels.length} 本小说中 ${index.entries.length} 本已发布，发布途中被杀 ${cutWhilePublishing} 次，读取中断而清理 ${cleanedAway} 次`);
  } finally {
    if (run) await kill(run);
    rmSync(home, { recursive: true, force: true });
  }
});
