// The shell's dialogs: a new novel (opened in the outline workspace once created), the background
// activity with its retries and the extraction's cancel, and contact and support.
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import type { OpenProjectRecord } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { ActivityPanel } from './ActivityPanel';
import { NewNovelDialog } from './NewNovelDialog';

export type ShellDialog = 'newNovel' | 'activity' | 'contact';

export interface ShellDialogsProps {
  open: Record<ShellDialog, boolean>;
  setOpen: (dialog: ShellDialog, open: boolean) => void;
  projectPath: string | null;
  onProjectOpened: (project: OpenProjectRecord) => Promise<void>;
  onCancelExtraction: () => void;
}

export function ShellDialogs({ open, setOpen, projectPath, onProjectOpened, onCancelExtraction }: ShellDialogsProps) {
  const toggle = (dialog: ShellDialog) => (next: boolean) => setOpen(dialog, next);
  return (
    <>
      <NewNovelDialog
        open={open.newNovel}
        onOpenChange={toggle('newNovel')}
        onCreated={async (created) => {
          await onProjectOpened(created);
          await useWikiStore.getState().setActiveView('sources');
        }}
      />
      <Dialog open={open.activity} onOpenChange={toggle('activity')}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>后台活动</DialogTitle>
            <DialogDescription>查看进度、重试错误，不必离开写作。</DialogDescription>
          </DialogHeader>
          <ActivityPanel projectPath={projectPath} onCancelExtraction={onCancelExtraction} />
          <DialogFooter>
            <Button onClick={() => setOpen('activity', false)}>关闭</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
      <Dialog open={open.contact} onOpenChange={toggle('contact')}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>联系与支持</DialogTitle>
            <DialogDescription>遇到问题或有建议，可以在「设置」中提交反馈；反馈会附带你填写的说明，不含小说内容。</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button onClick={() => setOpen('contact', false)}>知道了</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
