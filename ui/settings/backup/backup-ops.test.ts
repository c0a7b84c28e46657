import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { catalogueFolder, catalogueUpToDate, closeCatalogue, ensureCatalogue, useCatalogueStore } from '../../project/catalogue';
import { loadProjectRegistry, resetFileServiceForTests } from '../../project/fs';
import { catalogueRowFacts } from '../../project/test-support/fake-files';
import {
  canConfirmExport,
  collectBackupStorage,
  dialogStateFor,
  flagsEditable,
  formatBackupSize,
  runBackupExport,
  runBackupImport,
  selectionOf,
  withBackupProgress,
  type BackupMode,
  type BackupProgress,
  type ImportEffects,
  type ImportResult,
  type ManifestProjectInfo,
} from './backup-ops';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  // Dialogs of the desktop window are bridge calls the tests answer.
  bridge.kind = 'desktop';
  setTransport(bridge);
  resetFileServiceForTests();
  localStorage.clear();
});

const offered = [
  { id: 'p1', name: '长夜', path: '/books/night' },
  { id: 'p2', name: '归途', path: '/books/home' },
];

describe('export dialog choices', () => {
  it.each<[BackupMode, boolean, boolean, boolean, boolean]>([
    ['full', true, true, true, false],
    ['projects-only', false, false, false, false],
    ['custom', true, true, false, true],
  ])('%s sets global %s, ui %s, credentials %s; editable %s', (mode, g, u, c, editable) => {
    const s = dialogStateFor(mode, offered);
    expect([s.globalConfig, s.uiPreferences, s.credentials]).toEqual([g, u, c]);
    expect(flagsEditable(mode)).toBe(editable);
    expect([...s.projectIds]).toEqual(['p1', 'p2']);
    expect(s.sections.size).toBe(5);
    expect(canConfirmExport(s, false)).toBe(true);
    expect(canConfirmExport(s, true)).toBe(false);
  });

  it('projects-only sends every offered project with all five sections and the flags false', () => {
    expect(selectionOf(dialogStateFor('projects-only', offered), offered)).toEqual({
      includeGlobalConfig: false,
      includeUiPreferences: false,
      includeCredentials: false,
      projects: offered.map((p) => ({ ...p, sections: ['content', 'memory', 'analysis', 'indexes', 'trash'] })),
    });
  });

  it('no ticked section sends no project; no ticked project in projects-only cannot be confirmed', () => {
    const custom = { ...dialogStateFor('custom', offered), sections: new Set<never>() };
    expect(selectionOf(custom, offered).projects).toEqual([]);
    expect(canConfirmExport(custom, false)).toBe(true);
    const none = { ...dialogStateFor('projects-only', offered), projectIds: new Set<string>() };
    expect(canConfirmExport(none, false)).toBe(false);
  });

  it('keeps the offered order of projects and the fixed order of sections', () => {
    const s = { ...dialogStateFor('custom', offered), projectIds: new Set(['p2', 'p1']), sections: new Set(['trash', 'content'] as const) };
    expect(selectionOf(s, offered).projects.map((p) => [p.id, p.sections])).toEqual([
      ['p1', ['content', 'trash']],
      ['p2', ['content', 'trash']],
    ]);
  });
});

describe('collectBackupStorage', () => {
  const keys: Array<[string, boolean]> = [
    ['kavi-theme', true],
    ['lk-layout', true],
    ['kaviApiKey', false],
    ['kavi_api_key', false],
    ['lk-api-key', false],
    ['kavi-TOKEN', false],
    ['kavi.secret', false],
    ['lk-Password', false],
    ['kavi-fingerprint', false],
    ['other-theme', false],
    ['Kavi-upper', false],
  ];

  it.each([true, false])('with credentials %s keeps prefixed keys and drops credential keys only when asked', (withCredentials) => {
    keys.forEach(([k], i) => localStorage.setItem(k, `v${i}`));
    const got = collectBackupStorage(withCredentials);
    const prefixed = (k: string) => k.startsWith('kavi') || k.startsWith('lk-');
    const expected = keys.filter(([k, plain]) => prefixed(k) && (withCredentials || plain)).map(([k]) => k);
    expect(Object.keys(got).sort()).toEqual(expected.sort());
    expect(got['kavi-theme']).toBe('v0');
  });

  it('sends no browser data when interface preferences are off, even with credentials on', async () => {
    localStorage.setItem('kavi-theme', 'dark');
    bridge.on('plugin:dialog|save', () => '/out/b.zip').on('export_backup', () => ({ success: true, warnings: [], fileCount: 1, totalSize: 9, error: null }));
    await runBackupExport({ includeGlobalConfig: true, includeUiPreferences: false, includeCredentials: true, projects: [] }, () => undefined);
    expect((bridge.commands('export_backup')[0].args.params as { localStorageData: unknown }).localStorageData).toEqual({});
  });
});

describe('runBackupExport', () => {
  it('a cancelled save dialog answers the cancel text and never calls the export', async () => {
    bridge.on('plugin:dialog|save', () => null);
    const r = await runBackupExport({ includeGlobalConfig: true, includeUiPreferences: true, includeCredentials: false, projects: [] }, () => undefined);
    expect(r).toEqual({ success: false, warnings: [], fileCount: 0, totalSize: 0, error: '用户取消了导出' });
    expect(bridge.count('export_backup')).toBe(0);
  });

  it('offers the dated file name with the ZIP filter and sends the chosen path', async () => {
    let options: Record<string, unknown> = {};
    bridge.on('plugin:dialog|save', (a) => {
      options = a.options as Record<string, unknown>;
      return '/out/mine.zip';
    });
    bridge.on('export_backup', () => ({ success: true, warnings: [], fileCount: 3, totalSize: 10, error: null }));
    await runBackupExport({ includeGlobalConfig: false, includeUiPreferences: false, includeCredentials: false, projects: [] }, () => undefined);
    expect(options.defaultPath).toMatch(/^kavi-backup-\d{8}\.zip$/);
    expect(options.filters).toEqual([{ name: 'ZIP 备份文件', extensions: ['zip'] }]);
    expect(Object.keys(bridge.commands('export_backup')[0].args.params as object)).toEqual([
      'savePath', 'includeGlobalConfig', 'includeUiPreferences', 'includeCredentials', 'localStorageData', 'projects',
    ]);
  });
});

describe('progress subscription', () => {
  it.each([
    ['resolves', () => Promise.resolve('ok')],
    ['rejects', () => Promise.reject('备份失败')],
  ])('is live during the call and ended after it %s', async (_, settle) => {
    const seen: BackupProgress[] = [];
    const during: string[][] = [];
    const p = withBackupProgress(
      (x) => seen.push(x),
      async () => {
        during.push(bridge.subscribed());
        bridge.emit('backup-progress', { operation: 'export', stage: 'packing', current: 1, total: 2, message: '打包' });
        return settle();
      },
    );
    await p.catch(() => undefined);
    expect(during[0]).toContain('backup-progress');
    expect(seen.map((s) => s.stage)).toEqual(['packing']);
    expect(bridge.subscribed()).not.toContain('backup-progress');
  });
});

function manifest(projects: Partial<ManifestProjectInfo>[]) {
  return {
    backupVersion: 2,
    contents: { globalConfig: true, uiPreferences: true, credentials: false },
    projects: projects.map((p) => ({ id: 'x', path: '/x', name: 'x', pathAccessible: true, sections: ['content'], ...p })),
  };
}

function importAnswer(over: Partial<ImportResult>): ImportResult {
  return { success: true, appState: null, localStorageData: null, replaceLocalStorage: true, projects: [], warnings: [], error: null, ...over };
}

function effects(openPath: string | null = null): ImportEffects & { refresh: ReturnType<typeof vi.fn> } {
  return { storage: localStorage, openProjectPath: () => openPath, refresh: vi.fn(async () => undefined), confirmFolders: async () => true };
}

describe('runBackupImport', () => {
  it.each([
    ['replace', true, { 'kavi-new': '1' }, { 'kavi-new': '1', plain: 'p' }],
    ['merge', false, { 'kavi-new': '1' }, { 'kavi-old': 'o', 'lk-old': 'o', 'kavi-new': '1', plain: 'p' }],
    ['replace with nothing', true, {}, { plain: 'p' }],
    ['no data', true, null, { 'kavi-old': 'o', 'lk-old': 'o', plain: 'p' }],
  ])('writes browser data back: %s', async (_, replace, data, after) => {
    localStorage.setItem('kavi-old', 'o');
    localStorage.setItem('lk-old', 'o');
    localStorage.setItem('plain', 'p');
    bridge.on('import_backup', () => importAnswer({ replaceLocalStorage: replace, localStorageData: data }));
    await runBackupImport('global-only', null, () => undefined, '/b.zip', effects());
    const now = Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
    expect(now).toEqual(after);
    expect(bridge.count('read_backup_manifest')).toBe(0);
  });

  it('registers restored projects under their known names, skips failed ones, and refreshes only the open one', async () => {
    bridge.store.set('projectRegistry', { p1: { id: 'p1', path: '/old/night', name: '长夜（旧名）', lastOpened: 1 } });
    bridge.on('read_backup_manifest', () => manifest([]));
    bridge.on('import_backup', () =>
      importAnswer({
        success: false,
        error: '部分项目恢复失败',
        localStorageData: { 'kavi-x': 'y' },
        projects: [
          { id: 'p1', path: '/new/night', name: '长夜', success: true, error: null },
          { id: 'p2', path: '/new/home', name: '归途', success: false, error: '磁盘已满' },
          { id: 'p3', path: '/new/sea', name: '海', success: true, error: null },
        ],
      }),
    );
    const fx = effects('\\new\\sea');
    const r = await runBackupImport('full', null, () => undefined, '/b.zip', fx);
    expect(r.success).toBe(false);
    const reg = await loadProjectRegistry();
    expect(reg.p1).toMatchObject({ path: '/new/night', name: '长夜（旧名）' });
    expect(reg.p1.lastOpened).toBeGreaterThan(1);
    expect(reg.p3).toMatchObject({ path: '/new/sea', name: '海' });
    expect(reg.p2).toBeUndefined();
    expect(localStorage.getItem('kavi-x')).toBe('y');
    expect(fx.refresh).toHaveBeenCalledWith('\\new\\sea');
  });

  it('a restore into the open novel, announced file after file, is one pull and one merge of its catalogue', async () => {
    const P = '/new/night';
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.mkdirs(P);
    closeCatalogue();
    await ensureCatalogue(P);
    const before = bridge.count('catalogue_changes');
    let merges = 0;
    const stop = useCatalogueStore.subscribe((st, was) => void (st.data !== was.data && (merges += 1)));
    bridge.on('read_backup_manifest', () => manifest([]));
    bridge.on('import_backup', async () => {
      // The back end writes the novel's files one at a time and announces each.
      for (let i = 1; i <= 6; i++) {
        bridge.put(`${P}/wiki/chapters/第${i}章.md`, `# 第${i}章\n正文`);
        bridge.emitCatalogueChange(P);
        await new Promise((r) => setTimeout(r, 2));
      }
      return importAnswer({ projects: [{ id: 'p1', path: P, name: '长夜', success: true, error: null }] });
    });
    let pullsAtRefresh = -1;
    const fx = {
      ...effects(P),
      refresh: vi.fn(async (path: string) => {
        pullsAtRefresh = bridge.count('catalogue_changes');
        await catalogueUpToDate(path);
      }),
    };
    try {
      await runBackupImport('full', null, () => undefined, '/b.zip', fx);
      expect(fx.refresh).toHaveBeenCalledWith(P);
      // The refresh that follows the restore already sees every restored page.
      expect(catalogueFolder(useCatalogueStore.getState().data!, 'wiki/chapters')).toHaveLength(6);
      await new Promise((r) => setTimeout(r, 5));
      // One pull for the whole restore; the refresh's own look finds nothing more to merge.
      expect(pullsAtRefresh - before).toBe(1);
      expect(merges).toBe(1);
    } finally {
      stop();
      closeCatalogue();
    }
  });

  it('does not refresh when the open project was not restored', async () => {
    bridge.on('read_backup_manifest', () => manifest([]));
    bridge.on('import_backup', () => importAnswer({ projects: [{ id: 'p2', path: '/new/home', name: '归途', success: false, error: 'x' }] }));
    const fx = effects('/new/home');
    await runBackupImport('full', null, () => undefined, '/b.zip', fx);
    expect(fx.refresh).not.toHaveBeenCalled();
  });

  it.each([
    ['a Windows folder', 'E:\\restore\\', { a: 'E:\\restore\\book', b: 'E:\\restore\\book-b' }],
    ['a POSIX folder', '/home/writer/restore', { a: '/home/writer/restore/book', b: '/home/writer/restore/book-b' }],
  ])('two unreachable projects with one last name: one dialog, two folders (%s)', async (_, chosen, overrides) => {
    const titles: string[] = [];
    bridge.on('read_backup_manifest', () =>
      manifest([
        { id: 'a', name: '书一', path: 'D:/a/book', pathAccessible: false },
        { id: 'ok', name: '在', path: '/here/ok', pathAccessible: true },
        { id: 'b', name: '书二', path: 'F:\\b\\book\\', pathAccessible: false },
      ]),
    );
    bridge.on('plugin:dialog|open', (a) => {
      titles.push(String((a.options as { title: string }).title));
      return chosen;
    });
    bridge.on('import_backup', () => importAnswer({}));
    await runBackupImport('selective', [{ id: 'ok', targetPath: '/here/ok' }], () => undefined, '/b.zip', effects());
    expect(titles).toEqual(['以下 2 个项目路径不可用，请选择新的存放目录：\n  · 书一（原路径: D:/a/book）\n  · 书二（原路径: F:\\b\\book\\）']);
    expect(bridge.commands('import_backup')[0].args.params).toEqual({
      zipPath: '/b.zip',
      strategy: 'selective',
      projects: [{ id: 'ok', targetPath: '/here/ok' }],
      projectPathOverrides: overrides,
    });
  });

  it('shows every folder it will write before it writes, and writes nothing when the writer declines', async () => {
    bridge.on('read_backup_manifest', () =>
      manifest([
        { id: 'a', name: '长夜', path: '/home/w/长夜', pathAccessible: true },
        { id: 'b', name: '归途', path: 'D:/b', pathAccessible: false },
      ]),
    );
    bridge.on('plugin:dialog|open', () => '/home/w/restored');
    bridge.on('import_backup', () => importAnswer({}));
    const asked: string[] = [];
    const fx = { ...effects(), confirmFolders: async (text: string) => (asked.push(text), false) };
    const r = await runBackupImport('full', null, () => undefined, '/b.zip', fx);
    expect(asked).toEqual([
      '恢复将写入以下 2 个文件夹。文件夹中与备份同名的文件会被备份中的版本替换，其他文件保持不变：\n  · 长夜：/home/w/长夜\n  · 归途：/home/w/restored/b\n\n确定开始恢复吗？',
    ]);
    expect(r.error).toBe('用户取消了导入');
    expect(bridge.count('import_backup')).toBe(0);
    expect(bridge.count('read_backup_manifest')).toBe(1);
  });

  it('leaves out targets and overrides when there are none', async () => {
    bridge.on('read_backup_manifest', () => {
      throw '打开备份文件失败: 损坏';
    });
    bridge.on('import_backup', () => importAnswer({}));
    await runBackupImport('full', null, () => undefined, '/b.zip', effects());
    expect(bridge.commands('import_backup')[0].args.params).toEqual({ zipPath: '/b.zip', strategy: 'full' });
  });

  it.each([
    ['the archive dialog', null, '/x'],
    ['the folder dialog', '/b.zip', null],
  ])('cancelling %s answers the cancel text and restores nothing', async (_, archive, folder) => {
    bridge.on('read_backup_manifest', () => manifest([{ id: 'a', path: 'D:/a/book', pathAccessible: false }]));
    bridge.on('plugin:dialog|open', (a) => ((a.options as { directory?: boolean }).directory ? folder : archive));
    const r = await runBackupImport('full', null, () => undefined, null, effects());
    expect(r.error).toBe('用户取消了导入');
    expect(r.success).toBe(false);
    expect(bridge.count('import_backup')).toBe(0);
  });
});

describe('formatBackupSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
  ])('%d bytes → %s', (n, text) => {
    expect(formatBackupSize(n)).toBe(text);
  });
});
