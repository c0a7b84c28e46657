// The work area of every view but the writing workspace. Each feature view is a module of its own
// area, installed from the area list and loaded on first use.
import { Suspense } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { workspacePane } from './area-host';
import { CHAT_BESIDE_VIEWS, viewComponentFor, viewLabel } from './views';
import { PreloadViewsAfterPaint } from './view-preload';
import { WikiChatSplit } from './WikiChatSplit';

export function ViewLoading() {
  return <div className="kv-view-loading">加载中...</div>;
}

function Missing({ view }: { view: string }) {
  return (
    <div className="kv-view-missing" data-testid="view-missing">
      「{viewLabel(view)}」暂不可用。
    </div>
  );
}

function Registered({ view }: { view: string }) {
  const View = viewComponentFor(view);
  if (!View) return <Missing view={view} />;
  return (
    <Suspense fallback={<ViewLoading />}>
      <View />
      <PreloadViewsAfterPaint />
    </Suspense>
  );
}

export function ViewSwitch() {
  const view = useWikiStore((s) => s.activeView);
  if (CHAT_BESIDE_VIEWS.has(view)) {
    const Chat = workspacePane('chapterAssistant');
    return <WikiChatSplit content={<Registered view={view} />} chat={Chat ? <Chat /> : undefined} />;
  }
  return <Registered view={view} />;
}
