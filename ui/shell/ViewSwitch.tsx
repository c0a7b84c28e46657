// The work area of every view but the writing workspace. Each feature view is a module of its own
// area, registered in the view catalogue and loaded on first use.
import { Suspense } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { viewComponentFor, viewLabel } from './views';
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
    </Suspense>
  );
}

export function ViewSwitch() {
  const view = useWikiStore((s) => s.activeView);
  if (view === 'trash') {
    const Chat = viewComponentFor('chat');
    return <WikiChatSplit content={<Registered view="trash" />} chat={Chat ? <Chat /> : undefined} />;
  }
  return <Registered view={view} />;
}
