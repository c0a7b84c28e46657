// The bare sigma the graph benchmarks compare the view with, and the drawing-programs page's
// script, each one script for a page's script tag, built once and kept (bench/cached-build.ts).
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cachedScriptBuild } from '../cached-build';

const here = dirname(fileURLToPath(import.meta.url));

function script(name: string, file: string, global: string): Promise<string> {
  const entry = join(here, file);
  return cachedScriptBuild(name, { root: resolve(here, '../..'), configFile: false, logLevel: 'error', build: { minify: true, lib: { entry, formats: ['iife'], name: global } } }, entry);
}

/** Defines `KaviBareSigma` (bare-sigma-entry.ts). */
export const bareSigmaScript = () => script('bare-sigma', 'bare-sigma-entry.ts', 'KaviBareSigma');

/** Defines `KaviFramePrograms` (frame-programs-entry.ts). */
export const frameProgramsScript = () => script('frame-programs', 'frame-programs-entry.ts', 'KaviFramePrograms');
