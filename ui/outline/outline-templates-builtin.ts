/// <reference types="vite/client" />
// The two report pages the program ships are the skills' template.html files, compiled into the
// page: used when neither the project nor the skill folders beside the program hold a usable
// template. No script: folding is <details>, jumping is anchors, and the pages are shown only in
// the sandboxed preview frame.
import volumeTemplate from '../../skills/RovizUze/DagangSkill/juangangzhedieshu/template.html?raw';
import chapterTemplate from '../../skills/RovizUze/ZhanggangSkill/zhanggangjiegouhua/template.html?raw';

export const BUILTIN_VOLUME_TEMPLATE: string = volumeTemplate;
export const BUILTIN_CHAPTER_TEMPLATE: string = chapterTemplate;
