// Message boxes and file choosers. In the desktop window they are the system's dialogs (the
// "plugin:dialog|…" operations); in a browser on kavi-serve the page draws them itself, and
// the file chooser browses folders through `list_directory`.
import { invoke, transportKind } from './index';

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const DIALOG_TEXT = {
  defaultTitle: '澜笺AI写作',
  ok: '确定',
  cancel: '取消',
  yes: '是',
  no: '否',
  openTitle: '打开',
  folderTitle: '选择文件夹',
  saveTitle: '保存',
  pathLabel: '路径',
  up: '上一级',
  empty: '（空文件夹）',
  cannotList: '无法读取此文件夹，请直接输入路径。',
  needPath: '请输入路径。',
  current: '当前位置：',
  chosenCount: '已选 {n} 个文件',
} as const;

type Options = string | MessageDialogOptions | undefined;

/** The path plugin's number for the home folder. */
const HOME_DIRECTORY = 21;

function normalise(options: Options): MessageDialogOptions {
  return typeof options === 'string' ? { title: options } : (options ?? {});
}

function inDesktopWindow(): boolean {
  return transportKind() === 'desktop';
}

// ---- the page's own dialogs -------------------------------------------------------------

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, text?: string) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

/** A modal box on the page, dressed by the skin's style sheet like the page's other dialogs;
 * `build` fills it and gets `close` to end it with a value. */
function modal<T>(
  title: string,
  build: (box: HTMLElement, close: (v: T) => void) => void,
  onEscape: T,
  variant: 'message' | 'chooser' = 'message',
): Promise<T> {
  return new Promise<T>((resolve) => {
    // Above every layer of the page: a question can come from inside another dialog.
    const overlay = el('div', { 'data-testid': 'kavi-dialog', class: 'kv-dialog-layer kv-page-dialog-layer' });
    overlay.append(el('div', { class: 'kv-dialog-overlay' }));
    const box = el('div', {
      role: 'dialog',
      'aria-modal': 'true',
      'aria-label': title,
      class: `kv-dialog-content kv-page-dialog kv-page-dialog--${variant}`,
    });
    box.append(el('h2', { 'data-testid': 'kavi-dialog-title', class: 'kv-dialog-title' }, title));
    const previous = document.activeElement as HTMLElement | null;
    const close = (v: T) => {
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      previous?.focus?.();
      resolve(v);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close(onEscape);
      }
    };
    document.addEventListener('keydown', onKey, true);
    build(box, close);
    overlay.append(box);
    document.body.append(overlay);
    (box.querySelector('[data-autofocus]') as HTMLElement | null)?.focus();
  });
}

function buttonRow(buttons: Array<{ label: string; testid: string; primary?: boolean; onClick: () => void }>) {
  const row = el('div', { class: 'kv-dialog-footer' });
  for (const b of buttons) {
    const look = b.primary ? 'kv-button--default' : 'kv-button--outline';
    const btn = el('button', { type: 'button', 'data-testid': b.testid, class: `kv-button ${look} kv-button-size--default` }, b.label);
    if (b.primary) btn.setAttribute('data-autofocus', '');
    btn.addEventListener('click', b.onClick);
    row.append(btn);
  }
  return row;
}

/** Answers the chosen button's label, or null when dismissed. */
function pageMessage(text: string, o: MessageDialogOptions, withCancel: boolean): Promise<string | null> {
  const ok = o.okLabel ?? DIALOG_TEXT.ok;
  const cancel = o.cancelLabel ?? DIALOG_TEXT.cancel;
  return modal<string | null>(
    o.title ?? DIALOG_TEXT.defaultTitle,
    (box, close) => {
      box.setAttribute('role', 'alertdialog');
      box.setAttribute('data-kind', o.kind ?? 'info');
      box.append(el('p', { 'data-testid': 'kavi-dialog-message', class: 'kv-page-dialog-message' }, text));
      const buttons = [];
      if (withCancel) buttons.push({ label: cancel, testid: 'kavi-dialog-cancel', onClick: () => close(cancel) });
      buttons.push({ label: ok, testid: 'kavi-dialog-ok', primary: true, onClick: () => close(ok) });
      box.append(buttonRow(buttons));
    },
    withCancel ? cancel : null,
  );
}

interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i <= 0 ? '/' : trimmed.slice(0, i);
}

function matchesFilters(name: string, filters?: DialogFilter[]): boolean {
  if (!filters?.length) return true;
  const lower = name.toLowerCase();
  return filters.some((f) => f.extensions.some((ext) => ext === '*' || lower.endsWith(`.${ext.toLowerCase()}`)));
}

/** A chooser: a path field, and below it the folder's entries when they can be listed. */
function pageChooser(
  title: string,
  mode: 'file' | 'files' | 'folder' | 'save',
  defaultPath: string | undefined,
  filters: DialogFilter[] | undefined,
): Promise<string[] | null> {
  return modal<string[] | null>(
    title,
    (box, close) => {
      const input = el('input', {
        type: 'text',
        'data-testid': 'kavi-dialog-path',
        'aria-label': DIALOG_TEXT.pathLabel,
        class: 'kv-input',
        'data-autofocus': '',
      }) as HTMLInputElement;
      input.value = defaultPath ?? '';
      const where = el('p', { 'data-testid': 'kavi-dialog-folder', class: 'kv-page-dialog-note' });
      const note = el('p', { 'data-testid': 'kavi-dialog-note', class: 'kv-page-dialog-note', role: 'status' });
      const list = el('ul', { 'data-testid': 'kavi-dialog-list', class: 'kv-page-dialog-list' });
      // Several picks live here, not in the field: a one-line field drops the line breaks
      // between paths and would hand back two paths run together as one.
      const chosen = new Set<string>();
      let chosenText = '';
      const listedFiles = new Set<string>();
      // A bare file name ("长夜-章节.docx") is no place to start from: the chooser starts at home and
      // the name is put into the folder the writer ends up in.
      const absolute = !!defaultPath && defaultPath.startsWith('/');
      let folder = !absolute ? '' : mode === 'save' ? parentOf(defaultPath!) : defaultPath!;
      const fileName = mode === 'save' && defaultPath ? defaultPath.replace(/\/+$/, '').split('/').pop() ?? '' : '';

      const show = async (dir: string) => {
        folder = dir;
        where.textContent = `${DIALOG_TEXT.current}${dir}`;
        if (mode === 'save' && fileName && !input.value.includes('/')) input.value = joinName(dir, fileName);
        list.replaceChildren();
        let entries: DirEntry[];
        try {
          entries = await invoke<DirEntry[]>('list_directory', { path: dir, maxDepth: 0 });
        } catch {
          note.textContent = DIALOG_TEXT.cannotList;
          return;
        }
        note.textContent = '';
        const up = el('li', { 'data-testid': 'kavi-dialog-up', class: 'kv-page-dialog-entry' }, `⬑ ${DIALOG_TEXT.up}`);
        up.addEventListener('click', () => void show(parentOf(dir)));
        list.append(up);
        const shown = entries
          .filter((e) => e.is_dir || (mode !== 'folder' && matchesFilters(e.name, filters)))
          .sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || a.name.localeCompare(b.name));
        if (!shown.length) list.append(el('li', { class: 'kv-page-dialog-empty' }, DIALOG_TEXT.empty));
        for (const e of shown) if (!e.is_dir) listedFiles.add(e.path);
        for (const e of shown) {
          const li = el('li', { 'data-testid': 'kavi-dialog-entry', 'data-path': e.path, class: 'kv-page-dialog-entry' },
            `${e.is_dir ? '📁' : '📄'} ${e.name}`);
          if (mode === 'files' && !e.is_dir) li.setAttribute('aria-selected', String(chosen.has(e.path)));
          li.addEventListener('click', () => {
            if (mode === 'folder') input.value = e.path;
            if (e.is_dir) {
              void show(e.path);
              return;
            }
            if (mode === 'files') {
              if (chosen.has(e.path)) chosen.delete(e.path);
              else chosen.add(e.path);
              li.setAttribute('aria-selected', String(chosen.has(e.path)));
              chosenText = [...chosen].map((p) => p.split('/').pop() ?? p).join('；');
              input.value = chosenText;
              note.textContent = chosen.size ? DIALOG_TEXT.chosenCount.replace('{n}', String(chosen.size)) : '';
            } else {
              input.value = e.path;
            }
          });
          li.addEventListener('dblclick', () => {
            if (e.is_dir) return;
            input.value = e.path;
            confirmChoice();
          });
          list.append(li);
        }
      };

      const confirmChoice = () => void choose();
      const choose = async () => {
        const picked = mode === 'files' && chosen.size > 0 && input.value === chosenText;
        let paths = picked ? [...chosen] : [input.value.trim()].filter(Boolean);
        if (!paths.length && mode === 'folder' && folder) paths.push(folder);
        if (!paths.length) {
          note.textContent = DIALOG_TEXT.needPath;
          return;
        }
        // A typed name without a folder belongs to the folder shown.
        paths = paths.map((p) => (p.startsWith('/') || !folder ? p : joinName(folder, p)));
        if (mode !== 'folder' && !picked && !listedFiles.has(paths[0]) && (await isFolder(paths[0]))) {
          // A typed folder: a save goes into it under the offered name; an open browses into it.
          if (mode === 'save' && fileName) {
            close([joinName(paths[0], fileName)]);
            return;
          }
          input.value = '';
          chosen.clear();
          chosenText = '';
          void show(paths[0].replace(/\/+$/, '') || '/');
          return;
        }
        close(mode === 'files' ? paths : [paths[0]]);
      };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          confirmChoice();
        }
      });
      box.append(where, input, note, list);
      box.append(
        buttonRow([
          { label: DIALOG_TEXT.cancel, testid: 'kavi-dialog-cancel', onClick: () => close(null) },
          { label: DIALOG_TEXT.ok, testid: 'kavi-dialog-ok', primary: true, onClick: confirmChoice },
        ]),
      );
      if (folder) void show(folder);
      else
        void homeFolder().then((home) => show(home));
    },
    null,
    'chooser',
  );
}

function joinName(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, '')}/${name}`;
}

/** Whether a typed path names a folder that can be listed. */
async function isFolder(path: string): Promise<boolean> {
  if (path.endsWith('/')) return true;
  try {
    await invoke<DirEntry[]>('list_directory', { path, maxDepth: 0 });
    return true;
  } catch {
    return false;
  }
}

/** Where a chooser without a given path starts: the writer's home folder, else the root. */
async function homeFolder(): Promise<string> {
  try {
    const home = await invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
    if (typeof home === 'string' && home) return home;
  } catch {
    // No home folder known: the root still lets the writer browse.
  }
  return '/';
}

// ---- the wrapper callers use --------------------------------------------------------------

/** Shows a message with one button. */
export async function message(text: string, options?: Options): Promise<void> {
  const o = normalise(options);
  if (inDesktopWindow()) {
    await invoke('plugin:dialog|message', {
      message: text,
      title: o.title ?? DIALOG_TEXT.defaultTitle,
      kind: o.kind ?? 'info',
      buttons: { ok: o.okLabel ?? DIALOG_TEXT.ok },
    });
    return;
  }
  await pageMessage(text, o, false);
}

async function twoButtons(text: string, o: MessageDialogOptions, ok: string, cancel: string): Promise<boolean> {
  const answer = inDesktopWindow()
    ? await invoke<string | null>('plugin:dialog|message', {
        message: text,
        title: o.title ?? DIALOG_TEXT.defaultTitle,
        kind: o.kind ?? 'info',
        buttons: { ok, cancel },
      })
    : await pageMessage(text, { ...o, okLabel: ok, cancelLabel: cancel }, true);
  // Confirmed only when the answer is the OK button's label.
  return answer === ok;
}

/** A question with OK and Cancel; true when OK was chosen. */
export function confirm(text: string, options?: Options): Promise<boolean> {
  const o = normalise(options);
  return twoButtons(text, o, o.okLabel ?? DIALOG_TEXT.ok, o.cancelLabel ?? DIALOG_TEXT.cancel);
}

/** A question with Yes and No; true when Yes was chosen. */
export function ask(text: string, options?: Options): Promise<boolean> {
  const o = normalise(options);
  return twoButtons(text, o, o.okLabel ?? DIALOG_TEXT.yes, o.cancelLabel ?? DIALOG_TEXT.no);
}

/** One path, several paths (with `multiple`), or null when cancelled. */
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  if (inDesktopWindow()) return invoke<string | string[] | null>('plugin:dialog|open', { options });
  const mode = options.directory ? 'folder' : options.multiple ? 'files' : 'file';
  const title = options.title ?? (options.directory ? DIALOG_TEXT.folderTitle : DIALOG_TEXT.openTitle);
  const paths = await pageChooser(title, mode, options.defaultPath, options.filters);
  if (!paths) return null;
  return options.multiple ? paths : paths[0];
}

/** The path to save to, or null when cancelled. */
export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  if (inDesktopWindow()) return invoke<string | null>('plugin:dialog|save', { options });
  const paths = await pageChooser(options.title ?? DIALOG_TEXT.saveTitle, 'save', options.defaultPath, options.filters);
  return paths ? paths[0] : null;
}
