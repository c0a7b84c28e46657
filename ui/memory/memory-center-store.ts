// The memory-center data of the open project, shared by the sidebar's section list and the view:
// one load serves both, and a load for a project that is no longer open is dropped.
import { create } from 'zustand';
import { loadMemoryCenterData, type MemoryCenterData } from './memory-center-data';

interface MemoryCenterState {
  projectPath: string | null;
  data: MemoryCenterData | null;
  loading: boolean;
  error: string | null;
  load: (projectPath: string) => Promise<MemoryCenterData | null>;
}

let ticket = 0;

export const useMemoryCenterStore = create<MemoryCenterState>((set, get) => ({
  projectPath: null,
  data: null,
  loading: false,
  error: null,
  load: async (projectPath) => {
    const mine = ++ticket;
    set({ loading: true, error: null, ...(get().projectPath === projectPath ? {} : { data: null, projectPath }) });
    try {
      const data = await loadMemoryCenterData(projectPath);
      if (mine === ticket) set({ data, loading: false });
      return data;
    } catch (err) {
      if (mine === ticket) set({ loading: false, error: err instanceof Error ? err.message : String(err) });
      return null;
    }
  },
}));
