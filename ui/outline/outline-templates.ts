// Where the report templates come from and what the saved volume outlines tell a chapter
// outline: looked up once per project (the panel calls these on project change) and kept here,
// so a reply is rendered without touching the disk.
import { joinPath } from '../lib/path-utils';
import { fileExists, getExecutableDir, getResourceDir, listDirectory, readFile, type DirEntryInfo } from '../project/fs';
import { hasAllPlaceholders } from './outline-html';
import { BUILTIN_CHAPTER_TEMPLATE, BUILTIN_VOLUME_TEMPLATE } from './outline-templates-builtin';
import type { OutlineSaveRequest } from './save-requests';
import { extractVolumeOutlineData, readVolumeOutlineData, type VolumeOutlineData } from './volume-outline';
import { VOLUME_PLACEHOLDERS, renderVolumeOutlineHtml } from './volume-outline-html';

export const VOLUME_SKILL_TEMPLATE = 'skills/RovizUze/DagangSkill/juangangzhedieshu/template.html';
export const CHAPTER_SKILL_TEMPLATE = 'skills/RovizUze/ZhanggangSkill/zhanggangjiegouhua/template.html';
export const VOLUME_OUTLINE_FOLDER = 'wiki/outlines/卷纲';

export interface TemplateFs {
  exists(path: string): Promise<boolean>;
  read(path: string): Promise<string>;
  executableDir(): Promise<string>;
  resourceDir(): Promise<string>;
  list(path: string): Promise<DirEntryInfo[]>;
}

export const projectTemplateFs: TemplateFs = {
  exists: fileExists,
  read: readFile,
  executableDir: getExecutableDir,
  resourceDir: getResourceDir,
  list: (path) => listDirectory(path, { includeHidden: false, markdown: false }),
};

async function programFolders(fs: TemplateFs): Promise<string[]> {
  const out: string[] = [];
  for (const get of [fs.executableDir, fs.resourceDir]) {
    try {
      const dir = await get();
      if (dir) out.push(dir);
    } catch {
      // a program folder that cannot be obtained is simply not a candidate
    }
  }
  return out;
}

/** The candidate files in lookup order: the project's own, then the skill's beside each program folder. */
export async function templateCandidates(projectPath: string, projectFile: string, skillPath: string, fs: TemplateFs): Promise<string[]> {
  const out = [joinPath(projectPath, '.kavi', projectFile)];
  for (const dir of await programFolders(fs)) out.push(joinPath(dir, skillPath), joinPath(dir, '_up_', skillPath));
  return out;
}

/** The first readable candidate holding every placeholder, else the built-in page. */
export async function findTemplate(candidates: readonly string[], placeholders: readonly string[], builtin: string, fs: TemplateFs): Promise<string> {
  for (const path of candidates) {
    try {
      if (!(await fs.exists(path))) continue;
      const text = await fs.read(path);
      if (hasAllPlaceholders(text, placeholders)) return text;
    } catch {
      // unreadable: the next candidate decides
    }
  }
  return builtin;
}

let volumeTemplate = BUILTIN_VOLUME_TEMPLATE;
let chapterTemplate = BUILTIN_CHAPTER_TEMPLATE;
let skeletonDigest = '';

export const currentVolumeTemplate = (): string => volumeTemplate;
export const currentChapterTemplate = (): string => chapterTemplate;
export const volumeSkeletonDigest = (): string => skeletonDigest;

export async function loadVolumeOutlineTemplate(projectPath: string, fs: TemplateFs = projectTemplateFs): Promise<string> {
  const candidates = await templateCandidates(projectPath, '卷纲模板.html', VOLUME_SKILL_TEMPLATE, fs);
  volumeTemplate = await findTemplate(candidates, VOLUME_PLACEHOLDERS, BUILTIN_VOLUME_TEMPLATE, fs);
  return volumeTemplate;
}

export async function loadChapterOutlineTemplate(projectPath: string, placeholders: readonly string[], fs: TemplateFs = projectTemplateFs): Promise<string> {
  const candidates = await templateCandidates(projectPath, '章纲模板.html', CHAPTER_SKILL_TEMPLATE, fs);
  chapterTemplate = await findTemplate(candidates, placeholders, BUILTIN_CHAPTER_TEMPLATE, fs);
  return chapterTemplate;
}

/** The saved volume outlines' companions, read as data; unreadable ones are skipped. */
export async function readSavedVolumes(projectPath: string, fs: TemplateFs = projectTemplateFs): Promise<VolumeOutlineData[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await fs.list(joinPath(projectPath, VOLUME_OUTLINE_FOLDER));
  } catch {
    return [];
  }
  const out: VolumeOutlineData[] = [];
  for (const e of entries) {
    if (e.is_dir || !e.name.toLowerCase().endsWith('.json')) continue;
    try {
      const data = readVolumeOutlineData(JSON.parse(await fs.read(e.path)));
      if (data) out.push(data);
    } catch {
      // a damaged companion only leaves its stories out of the digest
    }
  }
  return out;
}

export function buildVolumeSkeletonDigest(volumes: readonly VolumeOutlineData[]): string {
  const lines = volumes.flatMap((v) =>
    v.stories.map((s) => `- 卷《${v.title || '未命名卷'}》故事${s.id}${s.title ? ` ${s.title}` : ''}｜章号区间：${s.range || '未填'}｜节拍：${s.beats || '未填'}`),
  );
  if (lines.length === 0) return '';
  return [
    '【卷纲真骨架（必须原样使用）】本次要拆的故事必须从下面清单里选一个，story 字段（index / name / range / beats）必须**逐字原样复制**，禁止改写、拼接或自创：',
    ...lines,
    '若清单里没有你要拆的故事，说明该卷纲还没用新版保存过，此时才允许从卷纲 MD 原文逐字抄写。',
  ].join('\n');
}

let savedVolumes: VolumeOutlineData[] = [];
export const savedVolumeOutlines = (): readonly VolumeOutlineData[] => savedVolumes;

export async function loadVolumeSkeletonDigest(projectPath: string, fs: TemplateFs = projectTemplateFs): Promise<string> {
  savedVolumes = await readSavedVolumes(projectPath, fs);
  skeletonDigest = buildVolumeSkeletonDigest(savedVolumes);
  return skeletonDigest;
}

export const isHtmlPage = (html: string | undefined): boolean => !!html && /<html[\s>]/i.test(html);

export function completeVolumeSaveRequest(request: OutlineSaveRequest, reply: string, template: string = volumeTemplate): OutlineSaveRequest {
  if (request.fileType !== 'volume-outline') return request;
  const data = extractVolumeOutlineData(reply);
  const out: OutlineSaveRequest = { ...request };
  if (data) out.structuredData = JSON.stringify(data, null, 2);
  if (isHtmlPage(out.htmlContent)) return out;
  if (data) out.htmlContent = renderVolumeOutlineHtml(data, template);
  else delete out.htmlContent;
  return out;
}
