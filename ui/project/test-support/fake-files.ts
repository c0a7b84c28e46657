// A page test's project files: the one fake back end as the transport (its catalogue computed with
// the page's own page facts), and a file service and catalogue that remember nothing from the test
// before.
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { closeCatalogue } from '../catalogue';
import { resetFileServiceForTests } from '../fs';
import { frontLines, pageFacts } from '../page-facts';

/** The catalogue row facts after path, size and time, in the order the back end sends them. */
export function catalogueRowFacts(relPath: string, text: string): unknown[] {
  const f = pageFacts(relPath, text);
  return [f.chars, f.title, f.chapterNumber, f.chapterStatus, f.type, f.tags, f.aliases, f.sources, f.links, f.relations, false, frontLines(text).origin ?? null, f.related, f.outlineType, f.snapshot, f.historical];
}

export function installFakeFiles(): FakeBridge {
  const bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  closeCatalogue();
  return bridge;
}
