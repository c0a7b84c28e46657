// What the analysis lends the rest of the program while the page is up: the library's soul counts
// and orphan clean-up, the context index rebuilt after a deletion, and the reference-book search
// the context engine asks on every writing turn. Taken back when the page goes.
import { setBookAnalysisSearch } from '../context/data-sources';
import { bookAnalysisSeams } from './analysis-seams';
import { countBookSouls, deleteOrphanBookSouls } from './book-souls';
import { rebuildBookAnalysisContextIndex, searchBookAnalysisContext } from './context-index';

export function installBookAnalysisSouls(): () => void {
  bookAnalysisSeams.countBookSouls = countBookSouls;
  bookAnalysisSeams.deleteOrphanBookSouls = deleteOrphanBookSouls;
  bookAnalysisSeams.rebuildContextIndex = async (projectPath) => {
    await rebuildBookAnalysisContextIndex(projectPath);
  };
  setBookAnalysisSearch((projectPath, task) => searchBookAnalysisContext(projectPath, task));
  return () => {
    delete bookAnalysisSeams.countBookSouls;
    delete bookAnalysisSeams.deleteOrphanBookSouls;
    delete bookAnalysisSeams.rebuildContextIndex;
    setBookAnalysisSearch(null);
  };
}
