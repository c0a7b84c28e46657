// The review sidebar's chapter selector: the project's chapter files in chapter order, each
// labelled with its title (front matter, else its first heading), else its file name. The labels
// come from the novel's catalogue: opening the review center reads no chapter.
import { chapterEntries, type CatalogueData } from '../project/catalogue';
import { listChapterFiles } from '../project/chapter-naming';

export interface ChapterOption {
  path: string;
  label: string;
}

// Numbering and sorting two thousand chapter names took a few milliseconds of every open of the
// review center; a catalogue state is never changed in place, so its list is made once.
const made = new WeakMap<CatalogueData, ChapterOption[]>();

export function chapterOptionsFrom(data: CatalogueData): ChapterOption[] {
  const known = made.get(data);
  if (known) return known;
  const files = listChapterFiles(chapterEntries(data).map((e) => ({ name: e.rel.slice(e.rel.lastIndexOf('/') + 1), entry: e })));
  const options = files.map(({ name, entry }) => {
    const stem = name.replace(/\.md$/i, '');
    // The catalogue's title (front matter, first heading, else the file name with blanks for
    // hyphens); a page that could not be read is labelled by its file name as written.
    return { path: entry.path, label: entry.unreadable ? stem : entry.title };
  });
  made.set(data, options);
  return options;
}
