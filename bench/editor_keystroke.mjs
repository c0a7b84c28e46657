// The chapter editor on a 300,000-character chapter, in Debian's Chromium through kavi-serve:
// keystroke to paint against a bare <textarea> holding the same text in the same run, open to
// editable and find highlighting of a one-character query, each against a bare page doing the same
// with the same text in the same run (a text area filled and focused; every match wrapped in a mark).
// Usage: node bench/editor_keystroke.mjs [path/to/kavi-serve]
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { figure, sized } from './figure.mjs';
import { startServe } from './serve.mjs';

const SERVE = process.argv[2] ?? 'build/release/kavi-serve';
const CHARS = sized(300_000, 30_000);
const KEYS = sized(80, 10);
const MIDDLE = Math.floor(CHARS / 2);

function chapterText() {
  const para = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';
  const lines = [];
  let n = 0;
  while (n < CHARS) {
    lines.push(`\u3000\u3000${para}`);
    n += para.length + 2;
  }
  return lines.join('\n');
}

const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

// Time from each keydown to the frame after it was painted, measured in the page.
const INSTALL_PROBE = () => {
  window.__lat = [];
  document.addEventListener(
    'keydown',
    (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
    },
    true,
  );
};

async function typeKeys(page) {
  for (let i = 0; i < KEYS; i += 1) {
    await page.keyboard.press('KeyA');
    await page.waitForFunction((n) => window.__lat.length >= n, i + 1);
  }
  return page.evaluate(() => window.__lat.slice(5));
}

async function main() {
  const served = await startServe(SERVE);
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] }).catch(async (e) => {
    await served.stop();
    throw e;
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    // Every wait of the page has a limit: a step that never comes fails the run.
    page.setDefaultTimeout(sized(120_000, 30_000));
    await page.goto(served.url);
    await page.locator('.kv-shelf-actions').getByRole('button', { name: '新建小说' }).click();
    const dialog = page.getByTestId('new-novel-dialog');
    const folder = join(served.home, '写作');
    await dialog.getByRole('button', { name: '选择目录' }).click();
    await page.getByTestId('kavi-dialog-path').fill(folder);
    await page.getByTestId('kavi-dialog-ok').click();
    await dialog.getByLabel('小说名称').fill('长夜');
    await dialog.getByRole('button', { name: '创建并写大纲' }).click();
    await dialog.waitFor({ state: 'detached' });
    const body = chapterText();
    const chapters = join(folder, '长夜', 'KZ', 'chapters');
    mkdirSync(chapters, { recursive: true });
    writeFileSync(join(chapters, '第1章.md'), `---\ntype: chapter\ntitle: "第1章"\nchapter_number: 1\nchapter_status: draft\n---\n\n# 第1章\n\n${body}`);
    await page.reload();
    await page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name: '章节' }).click();
    const item = page.getByTestId('knowledge-tree-chapter').getByRole('treeitem', { name: /1/ }).first();
    await item.waitFor();

    // Open to editable: from the click to a focused text area holding the chapter, painted. The
    // check runs in a frame's animation callbacks, before that frame paints: a task queued there
    // runs once the same frame has painted (as in the keystroke probe). Waiting for one more frame
    // would add a whole frame interval and that frame's work to the figure.
    const openMs = await page.evaluate(async (min) => {
      const target = document.querySelector('[data-testid="knowledge-tree-chapter"] [role="treeitem"] button');
      const t0 = performance.now();
      target.click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        // A text area, or the content element of the long chapter's editor (CodeMirror, whose view
        // the element carries).
        const area = document.querySelector('[aria-label="章节正文"]');
        const length = area instanceof HTMLTextAreaElement ? area.value.length : (area?.cmTile?.root?.view?.state.doc.length ?? 0);
        if (area && length >= min && document.activeElement === area) {
          await new Promise((r) => setTimeout(r, 0));
          return performance.now() - t0;
        }
      }
    }, CHARS - 10);

    const editor = page.getByLabel('章节正文');
    await editor.focus();
    await editor.evaluate((el, at) => (el instanceof HTMLTextAreaElement ? el.setSelectionRange(at, at) : el.cmTile.root.view.dispatch({ selection: { anchor: at }, scrollIntoView: true })), MIDDLE);
    await page.evaluate(INSTALL_PROBE);
    const editorLat = await typeKeys(page);

    // Find highlighting of a one-character query.
    await page.keyboard.press('Control+f');
    const box = page.getByLabel('查找正文');
    await box.waitFor();
    const findMs = await page.evaluate(async () => {
      const input = document.querySelector('input[aria-label="查找正文"]');
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const t0 = performance.now();
      setter.call(input, '灯');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector('.kv-immersive-highlights mark, .kv-find-mark')) {
          await new Promise((r) => setTimeout(r, 0));
          return performance.now() - t0;
        }
      }
    });

    // The peer: a bare text area with the same text, size and font, in the same browser.
    const bare = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await bare.setContent('<textarea id="t" style="width:46rem;height:800px;font:17px/1.95 serif;white-space:pre-wrap"></textarea>');
    // Its open: the text put in the area and the area focused, to the frame after it painted.
    const bareOpenMs = await bare.evaluate(
      async ([text, at]) => {
        const t = document.getElementById('t');
        const t0 = performance.now();
        t.value = text;
        t.focus();
        t.setSelectionRange(at, at);
        await new Promise((r) => requestAnimationFrame(r));
        await new Promise((r) => setTimeout(r, 0));
        return performance.now() - t0;
      },
      [body, MIDDLE],
    );
    await bare.evaluate(INSTALL_PROBE);
    const bareLat = await typeKeys(bare);
    // Its find: every match of the query wrapped in a mark over a copy of the text, painted.
    const bareFindMs = await bare.evaluate(async (text) => {
      const div = document.createElement('div');
      div.style.cssText = 'position:absolute;left:0;top:0;width:46rem;height:800px;overflow:hidden;font:17px/1.95 serif;white-space:pre-wrap';
      document.body.append(div);
      const t0 = performance.now();
      const escaped = text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
      div.innerHTML = escaped.split('灯').join('<mark>灯</mark>');
      await new Promise((r) => requestAnimationFrame(r));
      await new Promise((r) => setTimeout(r, 0));
      return performance.now() - t0;
    }, body);

    const e95 = p95(editorLat);
    const b95 = p95(bareLat);
    console.log(`chapter: ${body.length} characters, ${editorLat.length} keystrokes each`);
    console.log(`keystroke to paint p95: editor ${e95.toFixed(1)} ms, bare <textarea> ${b95.toFixed(1)} ms, ratio ${(e95 / b95).toFixed(2)} (target ≤ 16 ms and ≤ 1.5×)`);
    console.log(`open to editable: ${openMs.toFixed(0)} ms; a bare <textarea> filled and focused ${bareOpenMs.toFixed(0)} ms`);
    console.log(`find highlighting, one-character query: ${findMs.toFixed(0)} ms; every match wrapped in a mark on a bare page ${bareFindMs.toFixed(0)} ms`);
    figure('editor keystroke to paint p95', e95 / b95, 'a bare textarea holding the same text', '<= 1.5');
    figure('editor open to editable', openMs / bareOpenMs, 'a bare textarea filled with the same text and focused', '<= 3');
    figure('editor find highlighting', findMs / bareFindMs, 'every match wrapped in a mark on a bare page', '<= 1.5');
  } finally {
    await browser.close();
    await served.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
