// The skin given to HTML documents shown in the preview, so that generated story maps and
// reports match the interface. One style element, replaced on every re-skin.
import { useEffect, useState } from 'react';
import { isSkinId, loadSkin, SKIN_CHANGE_EVENT, type SkinId } from './ui-test';

export const DOCUMENT_SKIN_STYLE_ID = 'kavi-document-appearance';

export const DOCUMENT_SKIN_VARIABLES: Record<SkinId, ReadonlyArray<readonly [string, string]>> = {
  jing: [
    ['color-scheme', 'light'],
    ['--bg', '#fcfdfb'],
    ['--surface', '#f2f5ef'],
    ['--surface2', '#e4ece3'],
    ['--ink', '#273c35'],
    ['--ink2', '#3e5248'],
    ['--muted', '#5d6e64'],
    ['--border', '#dfe6da'],
    ['--brand', '#45624f'],
    ['--brand-soft', '#edf3ec'],
    ['--brand-soft2', '#dce9da'],
    ['--brand-text', '#384f3e'],
    ['--on-brand', '#ffffff'],
    ['--qi', '#5d6e64'],
    ['--cheng', '#6f9b6a'],
    ['--zhuan', '#45624f'],
    ['--he', '#aa8c5b'],
    ['--ok', '#2f6a45'],
    ['--ok-soft', '#e5f2e8'],
    ['--ok-border', '#b7d4c0'],
    ['--warn', '#8a6230'],
    ['--warn-soft', '#f6efe3'],
    ['--danger', '#943f36'],
    ['--danger-soft', '#f8ebe9'],
    ['--danger-border', '#e7c4bf'],
    ['--day', '#6f9b6a'],
    ['--k-qi-bg', '#e4ece3'],
    ['--k-qi-ink', '#3e5248'],
    ['--k-cheng-bg', '#edf3ec'],
    ['--k-cheng-ink', '#384f3e'],
    ['--k-he-bg', '#f3ebdf'],
    ['--k-he-ink', '#655a42'],
    ['--beat-flat-bg', '#e4ece3'],
    ['--beat-flat-border', '#dfe6da'],
    ['--beat-flat-ink', '#3e5248'],
    ['--beat-rise-bg', '#edf3ec'],
    ['--beat-rise-border', '#bed5ba'],
    ['--beat-rise-ink', '#384f3e'],
    ['--beat-tight-bg', '#dce9da'],
    ['--beat-tight-border', '#96ba91'],
    ['--beat-tight-ink', '#2c3e33'],
    ['--beat-fall-bg', '#f2f5ef'],
    ['--beat-fall-border', '#dfe6da'],
    ['--beat-fall-ink', '#5d6e64'],
    ['--beat-hang-bg', '#f3ebdf'],
    ['--beat-hang-ink', '#655a42'],
  ],
  zhi: [
    ['color-scheme', 'light'],
    ['--bg', '#fffcf7'],
    ['--surface', '#f5f0e5'],
    ['--surface2', '#ece4d3'],
    ['--ink', '#423d31'],
    ['--ink2', '#5a5346'],
    ['--muted', '#716b5b'],
    ['--border', '#e7decb'],
    ['--brand', '#655a42'],
    ['--brand-soft', '#f5f0e6'],
    ['--brand-soft2', '#ece2cf'],
    ['--brand-text', '#54452f'],
    ['--on-brand', '#ffffff'],
    ['--qi', '#8e6e63'],
    ['--cheng', '#c4846a'],
    ['--zhuan', '#655a42'],
    ['--he', '#c49a3c'],
    ['--ok', '#3c7a3c'],
    ['--ok-soft', '#eef7ee'],
    ['--ok-border', '#b7dfb7'],
    ['--warn', '#96601a'],
    ['--warn-soft', '#fff7e6'],
    ['--danger', '#a8071a'],
    ['--danger-soft', '#fff1f0'],
    ['--danger-border', '#ffccc7'],
    ['--day', '#7a8f6a'],
    ['--k-qi-bg', '#f1ede9'],
    ['--k-qi-ink', '#5f4a3e'],
    ['--k-cheng-bg', '#fbede6'],
    ['--k-cheng-ink', '#a8451c'],
    ['--k-he-bg', '#fef3e2'],
    ['--k-he-ink', '#96601a'],
    ['--beat-flat-bg', '#f4eee8'],
    ['--beat-flat-border', '#e2d8cf'],
    ['--beat-flat-ink', '#5f4a3e'],
    ['--beat-rise-bg', '#fbede6'],
    ['--beat-rise-border', '#f0cdb8'],
    ['--beat-rise-ink', '#a8451c'],
    ['--beat-tight-bg', '#f6e0d2'],
    ['--beat-tight-border', '#e0a87e'],
    ['--beat-tight-ink', '#8a3f13'],
    ['--beat-fall-bg', '#efeae6'],
    ['--beat-fall-border', '#d8ccc2'],
    ['--beat-fall-ink', '#6b5548'],
    ['--beat-hang-bg', '#fff7e6'],
    ['--beat-hang-ink', '#96601a'],
  ],
  xing: [
    ['color-scheme', 'dark'],
    ['--bg', '#222f2a'],
    ['--surface', '#1d2724'],
    ['--surface2', '#34483b'],
    ['--ink', '#e6eee7'],
    ['--ink2', '#c5d4cb'],
    ['--muted', '#adbcb2'],
    ['--border', '#334540'],
    ['--brand', '#b0c9ae'],
    ['--brand-soft', '#1e2921'],
    ['--brand-soft2', '#304434'],
    ['--brand-text', '#d9e7d7'],
    ['--on-brand', '#17281d'],
    ['--qi', '#adbcb2'],
    ['--cheng', '#7ba37e'],
    ['--zhuan', '#b0c9ae'],
    ['--he', '#d4b483'],
    ['--ok', '#9dcead'],
    ['--ok-soft', '#24382c'],
    ['--ok-border', '#3e6b4c'],
    ['--warn', '#e2c48a'],
    ['--warn-soft', '#3b362c'],
    ['--danger', '#efb3a7'],
    ['--danger-soft', '#3a2a28'],
    ['--danger-border', '#7a4e48'],
    ['--day', '#8fb59a'],
    ['--k-qi-bg', '#2a3832'],
    ['--k-qi-ink', '#c5d4cb'],
    ['--k-cheng-bg', '#24382c'],
    ['--k-cheng-ink', '#c2d6c0'],
    ['--k-he-bg', '#3b362c'],
    ['--k-he-ink', '#e2c48a'],
    ['--beat-flat-bg', '#2a3832'],
    ['--beat-flat-border', '#334540'],
    ['--beat-flat-ink', '#c5d4cb'],
    ['--beat-rise-bg', '#24382c'],
    ['--beat-rise-border', '#44604a'],
    ['--beat-rise-ink', '#c2d6c0'],
    ['--beat-tight-bg', '#304434'],
    ['--beat-tight-border', '#5f8663'],
    ['--beat-tight-ink', '#d9e7d7'],
    ['--beat-fall-bg', '#1d2724'],
    ['--beat-fall-border', '#334540'],
    ['--beat-fall-ink', '#adbcb2'],
    ['--beat-hang-bg', '#3b362c'],
    ['--beat-hang-ink', '#e2c48a'],
  ],
};

const beat = (name: string) => `background:var(--beat-${name}-bg);border-color:var(--beat-${name}-border);color:var(--beat-${name}-ink)`;

export const DOCUMENT_SKIN_RULES = [
  'html,body{background:var(--bg);color:var(--ink)}',
  '.chip,.tree,.panel,.nav,.story-card,details.cc,.bt{background:var(--bg);border-color:var(--border)}',
  '.chapter{background:var(--surface);border-color:var(--border);color:var(--ink)}',
  '.branch{background:var(--surface2);border-top-color:var(--border);border-right-color:var(--border);border-bottom-color:var(--border);color:var(--ink)}',
  '.mainline,.chapter-order{color:var(--brand)}',
  '.map-header{border-left-color:var(--brand)}',
  '.meta,.chapter-count,.empty,footer,.main-summary,.chapter-summary,.chapter .beats,.chars,.section-title,.branch-trigger{color:var(--muted)}',
  '.chapter-title,.event-label,.branch-label{color:var(--ink)}',
  '.spinoff{color:var(--warn)}',
  '.chapter-body{border-top-color:var(--border)}',
  '.event{border-left-color:var(--border)}',
  '.k-root,.who .lb,.lrow .lb,.revgrid .sg,.role-hero,.navlink b,.pace .sg,.cno{color:var(--on-brand)}',
  'svg .cp{stroke:var(--bg)}',
  '.k-qi,.tag.mood{background:var(--k-qi-bg);color:var(--k-qi-ink)}',
  '.k-cheng{background:var(--k-cheng-bg);color:var(--k-cheng-ink)}',
  '.k-he{background:var(--k-he-bg);color:var(--k-he-ink)}',
  `.bt[data-b="平"],.bt[data-b="缓"]{${beat('flat')}}`,
  `.bt[data-b="升"],.bt[data-b="起"]{${beat('rise')}}`,
  `.bt[data-b="紧"]{${beat('tight')}}`,
  '.bt[data-b="顶"]{background:var(--brand);border-color:var(--brand);color:var(--on-brand)}',
  `.bt[data-b="落"]{${beat('fall')}}`,
  '.bt[data-b="悬"]{background:var(--beat-hang-bg);border-color:var(--he);color:var(--beat-hang-ink)}',
  '.tag.gift,.tag.pay,.role-lead,.st-ok,.panel .okbox{border-color:var(--ok-border)}',
  '.tag.warn,.role-block{border-color:var(--danger-border)}',
].join('\n');

export function documentSkinCss(skin: SkinId): string {
  const decls = DOCUMENT_SKIN_VARIABLES[skin].map(([name, value]) => `${name}:${value}`).join(';');
  return `:root{${decls}}\n${DOCUMENT_SKIN_RULES}`;
}

const OLD_STYLE = /<style\b[^>]*\bid\s*=\s*["']?kavi-document-appearance["']?[^>]*>[\s\S]*?<\/style\s*>/gi;

export function applySkinToHtml(html: string, skin: SkinId): string {
  const cleaned = html.replace(OLD_STYLE, '');
  const style = `<style id="${DOCUMENT_SKIN_STYLE_ID}">${documentSkinCss(skin)}</style>`;
  const closeHead = cleaned.search(/<\/head\s*>/i);
  if (closeHead >= 0) return cleaned.slice(0, closeHead) + style + cleaned.slice(closeHead);
  const openHead = /<head\b[^>]*>/i.exec(cleaned);
  if (openHead) {
    const at = openHead.index + openHead[0].length;
    return cleaned.slice(0, at) + style + cleaned.slice(at);
  }
  const openHtml = /<html\b[^>]*>/i.exec(cleaned);
  if (openHtml) {
    const at = openHtml.index + openHtml[0].length;
    return `${cleaned.slice(0, at)}<head>${style}</head>${cleaned.slice(at)}`;
  }
  return `<head>${style}</head>${cleaned}`;
}

export function currentSkin(): SkinId {
  const attr = document.documentElement.getAttribute('data-ui-test-skin');
  return isSkinId(attr) ? attr : loadSkin();
}

/** The skin previews should wear, following the skin event and the document attribute. */
export function useCurrentSkin(): SkinId {
  const [skin, setSkin] = useState<SkinId>(currentSkin);
  useEffect(() => {
    const onEvent = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (isSkinId(detail)) setSkin(detail);
    };
    window.addEventListener(SKIN_CHANGE_EVENT, onEvent);
    const observer = typeof MutationObserver === 'function' ? new MutationObserver(() => setSkin(currentSkin())) : null;
    observer?.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-test-skin'] });
    return () => {
      window.removeEventListener(SKIN_CHANGE_EVENT, onEvent);
      observer?.disconnect();
    };
  }, []);
  return skin;
}
