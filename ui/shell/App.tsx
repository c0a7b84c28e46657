// The front-end frame until the workspace shell arrives: brand, primary navigation, skins, the
// shared components, notices and the bridge check, so every foundation can be seen working.
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../platform';
import { t } from '../lib/i18n';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { Input, Label, Textarea } from '../lib/ui/form';
import { LoadingLine } from '../lib/ui/loading-line';
import { Tooltip, TooltipProvider } from '../lib/ui/tooltip';
import { ActivityPanel } from './ActivityPanel';
import { ErrorBoundary } from './ErrorBoundary';
import { useImportProgressStore } from './import-progress-store';
import { applySkin, clearSkinAttribute } from './theme';
import { toast } from './toast';
import { isSkinId, loadSkin, SKIN_CHANGE_EVENT, SKINS, type SkinId } from './ui-test';
import { loadPrimaryNav, navigateToView, viewComponentFor, viewLabel, type NavigationHost } from './views';
import { loadWorkspaceLayout } from './workspace-layout';

const SAMPLE_PROJECT = '/samples/长夜';

export function App() {
  const [status, setStatus] = useState<string>('正在连接后台……');
  const [dir, setDir] = useState<string>('');
  const [skin, setSkin] = useState<SkinId>(loadSkin);
  const [view, setView] = useState<string>('wiki');
  const [dialogOpen, setDialogOpen] = useState(false);
  const nav = useMemo(loadPrimaryNav, []);

  useEffect(() => {
    applySkin(skin);
  }, [skin]);

  // Check the bridge at once so the window shows whether the back end answers.
  useEffect(() => {
    void check();
  }, []);

  useEffect(() => {
    const onSkin = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (isSkinId(detail)) setSkin(detail);
    };
    window.addEventListener(SKIN_CHANGE_EVENT, onSkin);
    return () => {
      window.removeEventListener(SKIN_CHANGE_EVENT, onSkin);
      clearSkinAttribute();
    };
  }, []);

  const host = useMemo<NavigationHost>(() => {
    let current = 'wiki';
    return {
      hasProject: () => true,
      projectPath: () => SAMPLE_PROJECT,
      activeView: () => current,
      setActiveView: (v) => {
        current = v;
        setView(v);
      },
      selectedFile: () => null,
      selectFile: () => undefined,
      layoutRecord: () => loadWorkspaceLayout(null),
      confirmLeaveSettings: () => true,
    };
  }, []);

  async function check() {
    try {
      await invoke<null>('log_diagnostic', { message: '[shell] bridge check' });
      setDir(await invoke<string>('get_executable_dir'));
      setStatus('后台已连接');
    } catch (err) {
      setStatus(`连接失败：${String(err)}`);
    }
  }

  function startSampleTask() {
    const store = useImportProgressStore.getState();
    const id = store.startTask({
      projectPath: SAMPLE_PROJECT,
      kind: 'chapter',
      total: 10,
      activeTitles: ['第1章 雪夜', '第2章 渡口', '第3章 旧城'],
      concurrency: 3,
      abortController: new AbortController(),
    });
    store.updateTask(id, { completed: 4 });
  }

  const Registered = viewComponentFor(view);

  return (
    <TooltipProvider>
      <div className="kv-app" data-testid="app-frame">
        <header className="kv-header">
          <div className="kv-brand">
            <span className="kv-brand-mark" aria-hidden="true">
              澜
            </span>
            <div>
              <div className="kv-brand-name">{t('app.title')}</div>
              <div className="kv-brand-sub">{t('app.subtitle')}</div>
            </div>
          </div>
          <nav className="kv-primary-nav" aria-label="主导航">
            {nav.map((id) => (
              <button
                key={id}
                type="button"
                className="kv-nav-item"
                aria-current={view === id ? 'page' : undefined}
                data-view={id}
                onClick={() => void navigateToView(id, host)}
              >
                {viewLabel(id)}
              </button>
            ))}
          </nav>
          <div className="kv-skin-switch" role="radiogroup" aria-label="界面皮肤">
            {SKINS.map((s) => (
              <Tooltip key={s.id} content={s.hint} side="bottom">
                <button type="button" role="radio" aria-checked={skin === s.id} data-skin={s.id} className="kv-skin-chip" onClick={() => setSkin(s.id)}>
                  {s.name}
                </button>
              </Tooltip>
            ))}
          </div>
        </header>
        <main className="kv-main">
          <ErrorBoundary>
            {Registered ? (
              <Registered />
            ) : (
              <div className="kv-gallery" data-testid="component-gallery">
                <section className="kv-card">
                  <h2 className="kv-card-title">后台连接</h2>
                  <p data-testid="bridge-status">{status}</p>
                  {dir && <p data-testid="exe-dir">程序目录：{dir}</p>}
                  <Button onClick={check} data-testid="bridge-check">
                    检查连接
                  </Button>
                </section>
                <section className="kv-card">
                  <h2 className="kv-card-title">按钮</h2>
                  <div className="kv-row">
                    <Button>{t('common.save')}</Button>
                    <Button variant="secondary">{t('common.edit')}</Button>
                    <Button variant="outline">{t('common.cancel')}</Button>
                    <Button variant="ghost">{t('common.back')}</Button>
                    <Button variant="destructive">{t('common.delete')}</Button>
                    <Button variant="link">{t('settings.sections.usageGuide.open')}</Button>
                    <Button disabled>{t('project.creating')}</Button>
                  </div>
                </section>
                <section className="kv-card">
                  <h2 className="kv-card-title">表单</h2>
                  <Label htmlFor="sample-name">{t('project.name')}</Label>
                  <Input id="sample-name" placeholder={t('project.namePlaceholder')} />
                  <Label htmlFor="sample-premise">{t('novel.outline.premise')}</Label>
                  <Textarea id="sample-premise" rows={3} placeholder={t('novel.outline.premisePlaceholder')} />
                  <LoadingLine />
                </section>
                <section className="kv-card">
                  <h2 className="kv-card-title">提示与对话框</h2>
                  <div className="kv-row">
                    <Button data-testid="toast-success" onClick={() => toast.success(t('settings.saved'))}>
                      成功提示
                    </Button>
                    <Button variant="outline" data-testid="toast-error" onClick={() => toast.error(t('chat.saveFailed', { message: '磁盘已满' }))}>
                      错误提示
                    </Button>
                    <Button variant="secondary" onClick={() => setDialogOpen(true)} data-testid="open-dialog">
                      打开对话框
                    </Button>
                    <Button variant="ghost" onClick={startSampleTask} data-testid="start-task">
                      示例后台任务
                    </Button>
                  </div>
                  <ActivityPanel projectPath={SAMPLE_PROJECT} />
                </section>
              </div>
            )}
          </ErrorBoundary>
        </main>
        <Dialog open={dialogOpen} onOpenChange={setDialogOpen}>
          <DialogContent>
            <DialogHeader>
              <DialogTitle>{t('chat.clearHistoryTitle')}</DialogTitle>
              <DialogDescription>{t('chat.clearHistoryDescription', { count: 3 })}</DialogDescription>
            </DialogHeader>
            <DialogFooter>
              <Button variant="outline" onClick={() => setDialogOpen(false)}>
                {t('chat.clearHistoryCancel')}
              </Button>
              <Button variant="destructive" onClick={() => setDialogOpen(false)}>
                {t('chat.clearHistoryConfirm')}
              </Button>
            </DialogFooter>
          </DialogContent>
        </Dialog>
      </div>
    </TooltipProvider>
  );
}
