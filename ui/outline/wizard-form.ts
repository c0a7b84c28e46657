// The requirement wizard's form model: every change records the fields the writer set, and a new
// channel brings its own first genre (the old genre may not exist there).
import { defaultNovelGenerationForm, genreOptionsForChannel, type NovelGenerationForm } from './requirements';

type FieldName = keyof Omit<NovelGenerationForm, 'explicit'>;

export function changeField<K extends FieldName>(form: NovelGenerationForm, field: K, value: NovelGenerationForm[K]): NovelGenerationForm {
  if (field === 'channel') {
    const channel = value as string;
    const { genre: _g, customGenre: _c, ...explicit } = form.explicit;
    return { ...form, channel, genre: genreOptionsForChannel(channel)[0]?.value ?? 'custom', customGenre: '', explicit: { ...explicit, channel: true } };
  }
  return { ...form, [field]: value, explicit: { ...form.explicit, [field]: true } };
}

/** Adds the chip value when absent, removes it when present. */
export function toggleChip(form: NovelGenerationForm, field: 'sellingPoints' | 'targets', value: string): NovelGenerationForm {
  const list = form[field];
  return changeField(form, field, list.includes(value) ? list.filter((v) => v !== value) : [...list, value]);
}

export const freshWizardForm = defaultNovelGenerationForm;
