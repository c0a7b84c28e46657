import { describe, expect, it } from 'vitest';
import { fileKindOf, highlightLanguageOf, isBinaryKind, type FileKind } from './file-kinds';

describe('file kinds', () => {
  it.each<[string, FileKind]>([
    ['Dockerfile', 'code'],
    ['notes.MD', 'markdown'],
    ['/p/wiki/a.mdx', 'markdown'],
    ['archive.tar.gz', 'unknown'],
    ['README', 'unknown'],
    ['C:\\书\\图.JPEG', 'image'],
    ['clip.m4v', 'video'],
    ['song.flac', 'audio'],
    ['稿.docx', 'document'],
    ['rows.ndjson', 'data'],
    ['page.htm', 'code'],
    ['run.log', 'text'],
    ['.env', 'unknown'],
  ])('%s is %s', (name, kind) => {
    expect(fileKindOf(name)).toBe(kind);
  });

  it('treats media, documents and unknown files as binary', () => {
    const binary = (['markdown', 'text', 'code', 'data', 'image', 'video', 'audio', 'document', 'unknown'] as FileKind[]).filter(isBinaryKind);
    expect(binary).toEqual(['image', 'video', 'audio', 'document', 'unknown']);
  });

  it.each([
    ['scene.tsx', 'typescript'],
    ['build.gradle', 'gradle'],
    ['x.yml', 'yaml'],
    ['run.SH', 'bash'],
    ['Makefile', 'makefile'],
  ])('%s highlights as %s', (name, lang) => {
    expect(highlightLanguageOf(name)).toBe(lang);
  });
});
