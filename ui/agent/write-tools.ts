// The three tools that write the project. Each needs the writer's agreement (the run shows the
// preview first) and checks its write by reading the file back.
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../project/fs';
import { isSafeEntryName, novelRoot, realPathInside, stripFolderSlashes, trimmedText } from './resolve-entry';
import type { AgentToolOptions, OutlineChecker, ProjectFolders } from './tool-options';
import type { AgentTool, ToolArgs } from './tool-registry';

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Written whole or not at all (a stop or a crash mid-write leaves the old file), then read back. */
async function writeAndVerify(path: string, text: string): Promise<boolean> {
  await writeFileAtomic(path, text);
  try {
    return (await readFile(path)) === text;
  } catch {
    return false;
  }
}

/**
 * Where a write really lands: the target with its links resolved, when that is inside the novel;
 * null when a link inside the novel leads out of it. The tool then acts on this path only.
 */
function writeTarget(root: string, path: string): Promise<string | null> {
  return realPathInside(root, path);
}

function folderOf(path: string): string {
  return path.slice(0, path.lastIndexOf('/'));
}

function randomBase36(n: number): string {
  let out = '';
  while (out.length < n) out += Math.random().toString(36).slice(2);
  return out.slice(0, n);
}

// --- outline nodes ----------------------------------------------------------------------------

export function normalizeOutlineName(raw: unknown): string {
  const name = String(raw ?? '').replace(/\\/g, '/').trim();
  const last = name.slice(name.lastIndexOf('/') + 1);
  if (last === '' || last === '.' || last === '..') return name;
  if (/\.md$/i.test(last)) return `${name.slice(0, -3)}.md`;
  if (/\.[A-Za-z0-9]+$/.test(last)) return name;
  return `${name}.md`;
}

export function outlineNameError(name: string): string | null {
  if (!name) return '大纲文件名称不能为空。';
  if (name.startsWith('/') || /^[A-Za-z]:\//.test(name)) return '大纲文件名称不能使用绝对路径。';
  if (name.split('/').some((s) => s === '..')) return '大纲文件名称不能包含上级目录。';
  if (!name.endsWith('.md')) return '大纲文件名称必须是 Markdown 文件。';
  return null;
}

function scalar(value: unknown): string {
  if (value === null || value === undefined) return '（空）';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** A parsed JSON value as Markdown, headings starting at level `depth`. */
export function jsonToMarkdown(value: unknown, depth = 3): string {
  const marks = '#'.repeat(Math.min(depth, 5));
  const indent = '  '.repeat(Math.max(0, depth - 2));
  if (value === null || value === undefined) return '（空）';
  if (typeof value !== 'object') return String(value);
  if (Array.isArray(value)) {
    if (value.length === 0) return '（空列表）';
    return value
      .map((item) => {
        if (item && typeof item === 'object' && !Array.isArray(item) && Object.keys(item).length <= 2) {
          return `${indent}- ${Object.entries(item)
            .map(([k, v]) => `${k}：${scalar(v)}`)
            .join('，')}`;
        }
        return `${indent}- ${jsonToMarkdown(item, depth + 1)}`;
      })
      .join('\n');
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return '（空对象）';
  return entries
    .map(([key, v]) => {
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        const lines = Object.entries(v).map(([k, x]) => `${indent}- ${k}：${scalar(x)}`);
        return `${marks} ${key}\n\n${lines.join('\n')}`;
      }
      return `${marks} ${key}\n\n${jsonToMarkdown(v, depth + 1)}`;
    })
    .join('\n\n');
}

function renderedContent(content: string): string {
  const t = content.trim();
  if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
    try {
      return jsonToMarkdown(JSON.parse(t));
    } catch {
      // Text that only looks like JSON stays as the model wrote it.
    }
  }
  return content;
}

export function outlineNodeText(title: string, content: string): string {
  const t = content.trim();
  if (/^#{1,6} /.test(t)) return `${t}\n`;
  return `## ${title}\n\n${renderedContent(content)}\n`;
}

function qualityNote(name: string, text: string, checker: OutlineChecker | undefined): string {
  if (!checker || !checker.isChapterOutline(text, name)) return '';
  const r = checker.validateChapterOutline(text);
  if (r.valid && r.warnings.length === 0) return '\n\n章纲质量检查：通过。';
  const lines = ['章纲质量检查：'];
  if (r.errors.length) lines.push('错误：', ...r.errors.map((e) => `- ${e}`));
  if (r.warnings.length) lines.push('警告：', ...r.warnings.map((w) => `- ${w}`));
  return `\n\n${lines.join('\n')}`;
}

/** The outline tool on its own, also used to carry out a write the writer has confirmed. */
export function writeOutlineNodeTool(outlineFolder: string, checker?: OutlineChecker, root?: string): AgentTool {
  const folder = stripFolderSlashes(outlineFolder);
  // The outlines live in "<novel>/wiki/outlines".
  const novel = root ?? novelRoot({ wikiPath: folderOf(folder) });
  const outside = (name: string) => `无法写入大纲「${name}」：文件路径必须位于小说目录内。`;
  const prepare = (args: ToolArgs) => {
    const name = normalizeOutlineName(args.outlineName);
    args.outlineName = name;
    const title = String(args.nodeTitle ?? '');
    const text = outlineNodeText(title, String(args.nodeContent ?? ''));
    return { name, title, text, error: outlineNameError(name), path: `${folder}/${name}` };
  };
  return {
    name: 'write_outline_node',
    category: 'write',
    permission: 'confirm',
    description:
      '写入或更新大纲节点内容。参数 outlineName 为大纲 Markdown 文件名（可省略 .md，系统会自动补全），nodeTitle 为节点标题，nodeContent 为节点内容。将追加或更新对应节点。',
    parameters: {
      outlineName: { type: 'string', description: '大纲文件名称（.md；省略扩展名时自动补全）', required: true },
      nodeTitle: { type: 'string', description: '节点标题', required: true },
      nodeContent: { type: 'string', description: '节点内容', required: true },
    },
    generatePreview: async (args) => {
      const p = prepare(args);
      if (p.error) throw new Error(`无法写入大纲：${p.error}`);
      const real = await writeTarget(novel, p.path);
      if (real === null) throw new Error(outside(p.name));
      const body = `预览：\n${p.text}${qualityNote(p.name, p.text, checker)}`;
      if (await fileExists(real)) {
        let existing = '';
        try {
          existing = await readFile(real);
        } catch {
          // An unreadable file still exists: the "would not append" wording covers it.
        }
        const hasNode = existing.split('\n').some((line) => line.startsWith(`## ${p.title}`));
        const why = hasNode
          ? '目标文件已存在，确认后仍不会直接覆盖。请先在中间编辑区确认，或另存为新版本。'
          : '目标文件已存在，确认后仍不会直接追加。请先选择覆盖、另存为新版本或追加修改说明。';
        return `无法直接写入「${p.name}」：${why}\n\n${body}`;
      }
      return `将写入大纲「${p.name}」\n\n${body}`;
    },
    execute: async (args) => {
      const p = prepare(args);
      if (p.error) return `错误：${p.error}`;
      try {
        const real = await writeTarget(novel, p.path);
        if (real === null) return `错误：${outside(p.name)}`;
        if (await fileExists(real)) {
          return `错误：「${p.name}」已存在。请选择覆盖、另存为新版本或追加修改说明后再保存，系统不会静默覆盖已有章纲。`;
        }
        await createDirectory(folderOf(real));
        const ok = await writeAndVerify(real, p.text);
        return ok
          ? `已写入大纲节点「${p.title}」到「${p.name}」，读回验证通过。`
          : `已写入大纲节点「${p.title}」到「${p.name}」，警告：写入后读回验证失败，请手动检查文件内容。`;
      } catch (err) {
        return `错误：写入大纲失败 — ${errorText(err)}`;
      }
    },
  };
}

// --- chapters and memory ----------------------------------------------------------------------

function draftFile(id: string, name: string, createdAt: number, content: string, options: AgentToolOptions): string {
  const lines = ['---', `draft_id: ${id}`, `chapter_name: ${name}`, 'status: draft', `created_at: ${createdAt}`];
  if (options.sourceConversationId) lines.push(`source_conversation_id: ${options.sourceConversationId}`);
  if (options.sourceMessageId) lines.push(`source_message_id: ${options.sourceMessageId}`);
  lines.push('---', '', content);
  return lines.join('\n');
}

function writeChapterTool(folders: ProjectFolders, options: AgentToolOptions, root: string): AgentTool {
  const drafting = Boolean(options.draftMode && options.projectPath);
  const badName = (name: string) => !name || /[\\/]/.test(name);
  const outside = (name: string) => `错误：无法写入章节「${name}」，文件路径必须位于小说目录内`;
  const toDraft = async (args: ToolArgs) => {
    const name = String(args.name ?? '').trim();
    if (badName(name)) return `错误：无效的章节名称「${name}」`;
    const content = String(args.content ?? '');
    const createdAt = Date.now();
    const id = `draft_${createdAt}_${randomBase36(6)}`;
    try {
      const dir = `${stripFolderSlashes(options.projectPath!)}/.kz-drafts`;
      const real = await writeTarget(root, `${dir}/${id}.md`);
      if (real === null) return outside(name);
      if (!(await fileExists(folderOf(real)))) await createDirectory(folderOf(real));
      await writeFileAtomic(real, draftFile(id, name, createdAt, content, options));
      return `已生成章节草稿「${name}」，等待确认保存。\n草稿ID: ${id}\n字数：${content.length}字`;
    } catch (err) {
      return `错误：写入草稿失败 — ${errorText(err)}`;
    }
  };
  return {
    name: 'write_chapter',
    category: 'write',
    permission: 'confirm',
    description: drafting
      ? '将章节内容写入草稿区，等待用户确认后保存到正式库。参数 name 为章节名称，content 为完整 Markdown 内容。'
      : '写入或更新章节内容。参数 name 为章节名称，content 为完整 Markdown 内容。会覆盖已有文件。',
    parameters: {
      name: { type: 'string', description: '章节名称（不含 .md 后缀）', required: true },
      content: { type: 'string', description: '章节完整 Markdown 内容', required: true },
    },
    generatePreview: async (args) => {
      if (drafting) return toDraft(args);
      const name = String(args.name ?? '').trim();
      if (badName(name)) return `错误：无效的章节名称「${name}」`;
      if ((await writeTarget(root, `${folders.chapters}/${name}.md`)) === null) return outside(name);
      return `将写入章节「${name}」\n\n预览：\n${String(args.content ?? '')}`;
    },
    execute: async (args) => {
      if (drafting) return toDraft(args);
      const name = String(args.name ?? '').trim();
      if (badName(name)) return `错误：无效的章节名称「${name}」`;
      try {
        const real = await writeTarget(root, `${folders.chapters}/${name}.md`);
        if (real === null) return outside(name);
        if (!(await fileExists(folderOf(real)))) await createDirectory(folderOf(real));
        const ok = await writeAndVerify(real, String(args.content ?? ''));
        return ok ? `已写入章节「${name}」，读回验证通过。` : `已写入章节「${name}」，警告：写入后读回验证失败，请手动检查文件内容。`;
      } catch (err) {
        return `错误：写入章节失败 — ${errorText(err)}`;
      }
    },
  };
}

function writeMemoryTool(folders: ProjectFolders, root: string): AgentTool {
  const outside = (name: string) => `错误：无法写入记忆「${name}」，文件路径必须位于小说目录内`;
  const target = (args: ToolArgs) => {
    const name = trimmedText(args.name);
    return { name, ok: Boolean(name) && isSafeEntryName(name), path: `${folders.memory}/${name}.md` };
  };
  return {
    name: 'write_memory',
    category: 'write',
    permission: 'confirm',
    description: '写入或更新记忆条目。参数 name 为记忆名称，content 为记忆内容。',
    parameters: {
      name: { type: 'string', description: '记忆条目名称', required: true },
      content: { type: 'string', description: '记忆内容', required: true },
    },
    generatePreview: async (args) => {
      const t = target(args);
      if (!t.ok) return `错误：无效的记忆名称「${t.name}」`;
      const content = String(args.content ?? '');
      const real = await writeTarget(root, t.path);
      if (real === null) return outside(t.name);
      return (await fileExists(real))
        ? `将更新记忆「${t.name}」\n\n预览：\n${content}\n原记忆将被覆盖。`
        : `将新建记忆「${t.name}」\n\n预览：\n${content}`;
    },
    execute: async (args) => {
      const t = target(args);
      if (!t.ok) return `错误：无效的记忆名称「${t.name}」`;
      try {
        const real = await writeTarget(root, t.path);
        if (real === null) return outside(t.name);
        if (!(await fileExists(folderOf(real)))) await createDirectory(folderOf(real));
        const ok = await writeAndVerify(real, String(args.content ?? ''));
        return ok ? `已写入记忆「${t.name}」，读回验证通过。` : `已写入记忆「${t.name}」，警告：写入后读回验证失败，请手动检查文件内容。`;
      } catch (err) {
        return `错误：写入记忆失败 — ${errorText(err)}`;
      }
    },
  };
}

export function writeTools(folders: ProjectFolders, options: AgentToolOptions): AgentTool[] {
  const root = novelRoot(options);
  return [writeChapterTool(folders, options, root), writeOutlineNodeTool(folders.outlines, options.outlineChecker, root), writeMemoryTool(folders, root)];
}
