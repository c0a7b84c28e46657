// The context floor: what a model is told about the novel. Feature areas import the classification
// routes, the context engine and the Context Hub from here; the shell runs the registration's steps
// (the hubs go when the project changes, the new project's cache opens before it becomes current).
import type { AreaRegistration } from '../project/area';
import { disposeAllContextHubs, initializeProjectContextCache } from './hub/context-hub';

export * from './classification';
export * from './context-engine';
export * from './hub/context-hub';
export { compressText, renderFragments, type ContextFragment, type FragmentTrace } from './hub/compose';
export type { DependencyStamp, SourceKind } from './hub/source-registry';

export const contextArea: AreaRegistration = {
  id: 'context',
  resetClear: { disposeContextHubs: disposeAllContextHubs },
  activation: {
    openContextCache: async (project) => {
      try {
        await initializeProjectContextCache(project.path);
      } catch (e) {
        // Opening the project goes on; the cache is retried on first use.
        console.warn('[Context Hub] v2 缓存初始化失败，将在首次使用时重试：', e);
      }
    },
  },
};
