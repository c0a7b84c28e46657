// A novel that holds a stray Markdown file of gigabytes (a whole export saved under KZ/): the
// program starts, opens the novel again and the shelf counts its chapters, the large file listed
// with its size and as too large and never read, so the back end's memory stays small.
import { closeSync, ftruncateSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, startServe, test } from './serve';
import { createNovel } from './shelf';

const HUGE = 2 * 1024 * 1024 * 1024;

/** The peak resident memory, in bytes, of the kavi-serve running over `home`. */
function peakMemoryOfServe(home: string): number {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].endsWith('kavi-serve')) continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue;
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) return Number(m[1]) * 1024;
    } catch {
      // A process that ended while it was looked at is not ours.
    }
  }
  throw new Error(`no kavi-serve runs over ${home}`);
}

test('a novel holding a 2 GiB Markdown file opens at start and the shelf shows its count', async ({ page }) => {
  let run = await startServe();
  const home = run.served.home;
  try {
    await page.goto(run.served.url);
    const folder = join(home, '写作');
    const project = await createNovel(page, '长夜', folder);
    await run.stop();

    // Written while the program is closed: a chapter, and a file of 2 GiB that takes no disk.
    writeFileSync(join(project, 'KZ', 'chapters', '第1章.md'), '---\nchapter_number: 1\n---\n# 第1章 雪夜\n林风推门而出，雪落无声。\n');
    const fd = openSync(join(project, 'KZ', '全本导出.md'), 'w');
    ftruncateSync(fd, HUGE);
    closeSync(fd);

    run = await startServe({}, home);
    await Promise.all([page.waitForEvent('load'), page.goto(run.served.url)]);
    // The novel open last opens again, as at every start.
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜', { timeout: 30_000 });
    await page.getByRole('button', { name: '返回书架' }).click();
    await expect(page.getByRole('button', { name: '打开小说：长夜' })).toBeVisible();
    await expect(page.locator('.kv-shelf-count')).toHaveText('12 字');
    await expect(page.getByText('后台服务已断开')).toHaveCount(0);

    // The catalogue lists the large file with its size and as too large.
    const row = await page.evaluate(
      async ({ token, project }) => {
        const res = await fetch('/ipc/catalogue_snapshot', {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify({ projectPath: project }),
        });
        const answer = (await res.json()) as { fields: string[]; rows: unknown[][] };
        const at = (name: string) => answer.fields.indexOf(name);
        const found = answer.rows.find((r) => r[at('path')] === 'wiki/全本导出.md');
        return found ? { size: found[at('size')], unreadable: found[at('unreadable')], tooLarge: found[at('tooLarge')] } : null;
      },
      { token: run.served.token, project },
    );
    expect(row).toEqual({ size: HUGE, unreadable: true, tooLarge: true });
    // Opening the novel and counting it never held the file: far below its 2 GiB.
    expect(peakMemoryOfServe(home)).toBeLessThan(400 * 1024 * 1024);

    // The novel opens from the shelf again.
    await page.getByRole('button', { name: '打开小说：长夜' }).click();
    await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
    await expect(page.getByText('后台服务已断开')).toHaveCount(0);
  } finally {
    await run.stop();
  }
});
