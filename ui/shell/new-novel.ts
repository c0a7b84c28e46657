// Creating a novel: the folder, the project inside it, the template's documents and the output
// language, and the one line of error text the dialog shows when any of it fails.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, createProject, deleteFile, fileExists, listDirectory, type OpenProjectRecord } from '../project/fs';
import { saveOutputLanguage } from '../project/project-store';
import { applyProjectTemplate, getProjectTemplate } from '../project/project-templates';
import { useWikiStore } from '../project/wiki-store';

export const NAME_REQUIRED = 'project.errorNameRequired';
export const NAME_REQUIRED_TEXT = '请输入小说名称。';
export const CREATE_FAILED_TEXT = '创建失败，请检查目录权限或是否已存在同名小说后重试。';
export const NOVEL_TEMPLATE_ID = 'general';
export const NOVEL_OUTPUT_LANGUAGE = 'Chinese';

/** Chinese messages come from our own commands and are shown; anything else is summarised. */
export function creationErrorText(error: string | null): string | null {
  if (!error) return null;
  if (error === NAME_REQUIRED) return NAME_REQUIRED_TEXT;
  if (/[\u4e00-\u9fff]/.test(error)) return error.replace(/^Error:\s*/, '');
  return CREATE_FAILED_TEXT;
}

export class NameRequiredError extends Error {
  constructor() {
    super(NAME_REQUIRED);
  }
}

export interface CreateNovelSteps {
  /** Called with the folder the novel goes into before anything is created there. */
  onFolder?: (folder: string) => void;
}

async function removeIfEmpty(folder: string): Promise<void> {
  try {
    if ((await listDirectory(folder, { includeHidden: true, maxDepth: 1 })).length === 0) await deleteFile(folder);
  } catch {
    // Left in place: an empty folder is harmless, and the creation's own error is what counts.
  }
}

export async function createNovel(name: string, location: string, defaultFolder: string | null, steps: CreateNovelSteps = {}): Promise<OpenProjectRecord> {
  const trimmed = name.trim();
  if (!trimmed) throw new NameRequiredError();
  const folder = normalizePath(location.trim() || (defaultFolder ?? '').trim());
  if (!folder.trim()) throw new NameRequiredError();
  steps.onFolder?.(folder);
  const existed = await fileExists(folder).catch(() => true);
  await createDirectory(folder);
  let project: OpenProjectRecord;
  try {
    project = await createProject(trimmed, folder);
  } catch (err) {
    // A refused name must not leave an empty folder behind that the writer never asked for.
    if (!existed) await removeIfEmpty(folder);
    throw err;
  }
  await applyProjectTemplate(project.path, getProjectTemplate(NOVEL_TEMPLATE_ID));
  useWikiStore.getState().setOutputLanguage(NOVEL_OUTPUT_LANGUAGE);
  await saveOutputLanguage(NOVEL_OUTPUT_LANGUAGE, project.id);
  return project;
}
