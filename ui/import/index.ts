// Document import: chapter and outline files into the project, and the knowledge files a
// discussion of a source document is written into. Offered to the other areas as services.
import { resetStop, type AreaRegistration } from '../project/area';
import type { WorkspaceServices } from '../project/workspace-services';
import { extractImportedChapterMemory, importChapterFiles, listChapterFolderFiles } from './chapter-import';
import { buildOutlineDocument, importOutlineFiles, importOutlineFolderFiles, planOutlineFolderImport } from './outline-import';

/** Loaded with the model-call code on first use. */
const executeIngestWrites: NonNullable<WorkspaceServices['executeIngestWrites']> = (projectPath, model, conversation, options) =>
  import('./ingest-writes').then((m) => m.executeIngestWrites(projectPath, model, conversation, options));

export const importArea: AreaRegistration = {
  id: 'import',
  services: {
    importChapterFiles,
    listChapterDocuments: listChapterFolderFiles,
    extractImportedChapterMemory,
    importOutlineFiles,
    listOutlineDocuments: planOutlineFolderImport,
    importOutlineFolder: importOutlineFolderFiles,
    outlineDocumentText: buildOutlineDocument,
    executeIngestWrites,
  },
  resetStop: {
    pauseSourceIngest: resetStop('source-ingest-queue', () => import('./source-ingest-queue'), 'pauseQueue', (m) => m.pauseSourceIngestQueue()),
  },
};
