// Services of later subsystems that the sidebar and the knowledge tree call: memory clean-up and
// extraction, document import, the chat stores. Each subsystem registers its functions here when it
// loads; until then the entry points that need them are not offered.
export interface ReferenceItem {
  id: string;
  category: string;
  title: string;
  path: string;
  displayTitle: string;
}

export interface IngestChapterResult {
  snapshot?: unknown;
  error?: string;
  failReason?: string;
}

export interface WorkspaceServices {
  deleteNovelSourceMemory?: (projectPath: string, item: { kind: 'chapter' | 'outline'; pagePath: string; content?: string }) => Promise<void>;
  ingestChapter?: (
    projectPath: string,
    chapterPath: string,
    reviewModel: unknown,
    signal: AbortSignal | undefined,
    chapterNumber: number | undefined,
    options: { allowDraft: boolean },
  ) => Promise<IngestChapterResult>;
  startOutlineIngestTask?: (projectPath: string, outlinePath: string) => string;
  hasOutlineSnapshot?: (projectPath: string, outlinePath: string) => Promise<boolean>;
  sendToChat?: (items: ReferenceItem[]) => void;
  sendToOutlineChat?: (items: ReferenceItem[]) => void;
  importChapterFiles?: (projectPath: string, files: string[], options: { finalForMemoryExtraction: boolean }) => Promise<Array<{ path: string; title: string }>>;
  listChapterDocuments?: (folder: string) => Promise<Array<{ path: string; name: string }>>;
  importOutlineFiles?: (projectPath: string, files: string[]) => Promise<string[]>;
  listOutlineDocuments?: (folder: string) => Promise<Array<{ path: string; name: string; targetFolders: string[] }>>;
  importOutlineFolder?: (projectPath: string, docs: Array<{ path: string; name: string; targetFolders: string[] }>) => Promise<string[]>;
  outlineDocumentText?: (title: string, content: string) => string;
}

let services: WorkspaceServices = {};
const listeners = new Set<() => void>();

export function registerWorkspaceServices(more: WorkspaceServices): void {
  services = { ...services, ...more };
  for (const l of [...listeners]) l();
}

export function workspaceServices(): WorkspaceServices {
  return services;
}

export function subscribeWorkspaceServices(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function resetWorkspaceServicesForTests(): void {
  services = {};
}
