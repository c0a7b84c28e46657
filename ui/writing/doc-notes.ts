// The notes line of a document frame's header: a place in the header's own flow where an action
// can leave a note for the writer (the draft hint of the memory action), so the note pushes the
// text down instead of floating over its first paragraph and the find box.
import { createContext } from 'react';

export const DocNotesSlot = createContext<HTMLElement | null>(null);
