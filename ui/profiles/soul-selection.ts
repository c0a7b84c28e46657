// Which auras a section lists and where the selection goes when the list changes under it.
import type { CharacterAura } from '../project/auras/character-aura';

export const NEW_CUSTOM_SOUL = 'new-custom-soul';
export const PROJECT_SOUL = 'project-soul';

export function sectionAuras(auras: readonly CharacterAura[], section: string): CharacterAura[] {
  return auras.filter((a) => (section === 'custom' ? !a.builtIn : a.builtIn));
}

export function nextSoulSelection(auras: readonly CharacterAura[], section: string, selectedId: string | null): string | null {
  if (selectedId && selectedId !== NEW_CUSTOM_SOUL && auras.some((a) => a.id === selectedId)) return selectedId;
  const preferred = sectionAuras(auras, section === 'custom' ? 'custom' : 'builtIn')[0];
  return (preferred ?? auras[0])?.id ?? null;
}
