// The new-novel dialog: a name, a location (the default novel folder unless the writer picks
// another), and one button that creates the novel and hands it to the shell.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { chooseFolder } from './choose-folder';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { Input, Label } from '../lib/ui/form';
import type { OpenProjectRecord } from '../project/fs';
import { getDefaultNovelFolder } from './bookshelf-sources';
import { createNovel, creationErrorText, NAME_REQUIRED, NameRequiredError } from './new-novel';

export interface NewNovelDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated: (project: OpenProjectRecord) => void | Promise<void>;
}

const PICKER_FAILED = '无法打开目录选择器，请稍后重试。';

export function NewNovelDialog({ open, onOpenChange, onCreated }: NewNovelDialogProps) {
  const [name, setName] = useState('');
  const [location, setLocation] = useState('');
  const [defaultFolder, setDefaultFolder] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const locationRef = useRef('');
  locationRef.current = location;
  const ids = useId();

  useEffect(() => {
    if (!open) {
      setLocation('');
      return;
    }
    let live = true;
    // The dialog focuses its box when it opens; the name field takes the focus right after.
    const focus = setTimeout(() => nameRef.current?.focus(), 0);
    void getDefaultNovelFolder().then((folder) => {
      if (!live) return;
      setDefaultFolder(folder);
      if (!locationRef.current) setLocation(folder);
    });
    return () => {
      live = false;
      clearTimeout(focus);
    };
  }, [open]);

  // Stable, so the dialog does not take the focus back from the name field on every render.
  const busyRef = useRef(false);
  busyRef.current = busy;
  const changeRef = useRef(onOpenChange);
  changeRef.current = onOpenChange;
  const setOpen = useCallback((next: boolean) => {
    if (!next && busyRef.current) return;
    changeRef.current(next);
  }, []);

  const choose = async () => {
    try {
      const folder = await chooseFolder(location || defaultFolder);
      if (folder) setLocation(folder);
    } catch {
      setError(PICKER_FAILED);
    }
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    if (!name.trim()) {
      setError(NAME_REQUIRED);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const project = await createNovel(name, location, defaultFolder, { onFolder: setLocation });
      await onCreated(project);
      onOpenChange(false);
      setName('');
      setLocation('');
    } catch (err) {
      setError(err instanceof NameRequiredError ? NAME_REQUIRED : String(err));
    } finally {
      setBusy(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLFormElement>) => {
    if (e.key === 'Enter' && (e.nativeEvent.isComposing || e.keyCode === 229)) e.preventDefault();
  };

  const shown = creationErrorText(error === PICKER_FAILED ? null : error) ?? (error === PICKER_FAILED ? PICKER_FAILED : null);
  const errorId = `${ids}-error`;
  const nameInvalid = error === NAME_REQUIRED;

  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogContent showCloseButton={false} className="kv-new-novel" data-testid="new-novel-dialog">
        <DialogHeader>
          <DialogTitle>新建小说</DialogTitle>
          <DialogDescription>给小说起个名字，选好存放位置，就可以开始写大纲了。</DialogDescription>
        </DialogHeader>
        <form className="kv-new-novel-form" onSubmit={(e) => void submit(e)} onKeyDown={onKeyDown}>
          <Label htmlFor={`${ids}-name`}>小说名称</Label>
          <Input
            id={`${ids}-name`}
            ref={nameRef}
            value={name}
            placeholder="例如：长夜"
            aria-invalid={nameInvalid || undefined}
            aria-describedby={shown ? errorId : undefined}
            onChange={(e) => {
              setName(e.target.value);
              setError(null);
            }}
          />
          <Label htmlFor={`${ids}-location`}>保存位置</Label>
          <div className="kv-new-novel-location">
            <Input id={`${ids}-location`} readOnly value={location || defaultFolder || '正在读取默认小说目录…'} data-testid="new-novel-location" />
            <Button type="button" variant="outline" onClick={() => void choose()} disabled={busy}>
              选择目录
            </Button>
          </div>
          {shown && (
            <p id={errorId} role="alert" className="kv-form-error">
              {shown}
            </p>
          )}
          <DialogFooter>
            <Button type="button" variant="outline" onClick={() => setOpen(false)} disabled={busy}>
              取消
            </Button>
            <Button type="submit" disabled={busy || !name.trim()}>
              {busy ? '正在创建…' : '创建并写大纲'}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
