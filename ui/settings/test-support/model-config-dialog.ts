// A test's answer to the model configuration dialog, on its own page; null gives the platform's back.
import { pageScope } from '../../lib/scope';
import { modelConfigDialog } from '../model-config-guard';

export function answerModelConfigDialog(ask: ((message: string) => Promise<boolean>) | null): void {
  const page = pageScope.current();
  page.set(modelConfigDialog.slot, ask ?? modelConfigDialog.slot.make(page));
}
