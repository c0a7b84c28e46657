// Document import: chapter and outline files into the project, and the knowledge files a
// discussion of a source document is written into. Offered to the other areas as services.
import type { AreaRegistration } from '../project/area';
import { extractImportedChapterMemory, importChapterFiles, listChapterFolderFiles } from './chapter-import';
import { buildOutlineDocument, importOutlineFiles, importOutlineFolderFiles, planOutlineFolderImport } from './outline-import';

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
  },
};
