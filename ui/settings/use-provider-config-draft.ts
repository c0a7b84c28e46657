// The draft an editor keeps of one stored chat-model configuration: it follows the stored entry while
// clean, stays when dirty, and saves through the serialised commit.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ProviderConfig } from '../llm/types';
import { useWikiStore } from '../project/wiki-store';
import { redactSecrets } from './error-text';
import { useModelConfigDirtyGuard } from './model-config-guard';
import { commitProviderConfig } from './provider-commit';

export interface DraftStatus {
  error: boolean;
  text: string;
}

export interface ProviderConfigDraft {
  draft: ProviderConfig;
  saved: ProviderConfig | undefined;
  dirty: boolean;
  saving: boolean;
  status: DraftStatus | null;
  revision: number;
  update: (patch: Partial<ProviderConfig>) => void;
  reset: () => void;
  save: (validation?: string | null) => Promise<boolean>;
  setStatus: (status: DraftStatus | null) => void;
}

export const SAVED_TEXT = '配置已保存，将用于下一次请求。';

const overlay = (defaults: ProviderConfig, entry: ProviderConfig | undefined): ProviderConfig => ({ ...defaults, ...(entry ?? {}) });

export function useProviderConfigDraft(id: string, defaults: ProviderConfig, isNew = false): ProviderConfigDraft {
  const saved = useWikiStore((s) => s.providerConfigs[id]) as ProviderConfig | undefined;
  const [draft, setDraft] = useState<ProviderConfig>(() => overlay(defaults, saved));
  const [status, setStatus] = useState<DraftStatus | null>(null);
  const [revision, setRevision] = useState(0);
  const [saving, setSaving] = useState(false);
  const loaded = useRef<ProviderConfig | undefined>(saved);
  const [cleanText, setCleanText] = useState(() => JSON.stringify(overlay(defaults, saved)));
  const savingRef = useRef(false);
  const defaultsRef = useRef(defaults);
  defaultsRef.current = defaults;

  const dirty = (isNew && !saved) || JSON.stringify(draft) !== cleanText;
  useModelConfigDirtyGuard(`provider:${id}`, dirty, saving);

  // A clean draft follows changes made elsewhere; a dirty one meets the conflict check on save.
  useEffect(() => {
    if (saved === loaded.current || dirty) return;
    const next = overlay(defaultsRef.current, saved);
    loaded.current = saved;
    setDraft(next);
    setCleanText(JSON.stringify(next));
  }, [saved, dirty]);

  const update = useCallback((patch: Partial<ProviderConfig>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setStatus(null);
    setRevision((r) => r + 1);
  }, []);

  const reset = useCallback(() => {
    const entry = useWikiStore.getState().providerConfigs[id] as ProviderConfig | undefined;
    const next = overlay(defaultsRef.current, entry);
    loaded.current = entry;
    setDraft(next);
    setCleanText(JSON.stringify(next));
    setRevision((r) => r + 1);
    setStatus(null);
  }, [id]);

  const draftRef = useRef(draft);
  draftRef.current = draft;

  const save = useCallback(
    async (validation?: string | null) => {
      if (savingRef.current) return false;
      if (validation) {
        setStatus({ error: true, text: validation });
        return false;
      }
      const record = draftRef.current;
      savingRef.current = true;
      setSaving(true);
      try {
        await commitProviderConfig(id, record, loaded.current);
        loaded.current = useWikiStore.getState().providerConfigs[id] as ProviderConfig | undefined;
        setCleanText(JSON.stringify(record));
        setStatus({ error: false, text: SAVED_TEXT });
        return true;
      } catch (err) {
        setStatus({ error: true, text: `保存失败：${redactSecrets(err, [record.apiKey])}；当前输入已保留，请重试。` });
        return false;
      } finally {
        savingRef.current = false;
        setSaving(false);
      }
    },
    [id],
  );

  return { draft, saved, dirty, saving, status, revision, update, reset, save, setStatus };
}
