// The workspace's in-memory back end plus what the shell asks of it: the home folder, the
// program's folder and the system trash.
import { FakeBridge } from '../../project/test-support/fake-bridge';

export class ShellBridge extends FakeBridge {
  home: string | null = '/home/writer';
  executableDir = '/opt/kavi';
  trashed: string[] = [];

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    switch (command) {
      case 'plugin:path|resolve_directory':
        this.calls.push({ command, args });
        if (this.home === null) throw 'unknown path';
        return this.home as T;
      case 'get_executable_dir':
        this.calls.push({ command, args });
        return this.executableDir as T;
      case 'move_project_to_system_trash': {
        const path = String(args.path);
        this.calls.push({ command, args });
        this.trashed.push(path);
        for (const p of [...this.files.keys()]) if (p === path || p.startsWith(`${path}/`)) this.files.delete(p);
        for (const d of [...this.dirs]) if (d === path || d.startsWith(`${path}/`)) this.dirs.delete(d);
        return null as T;
      }
      case 'stop_project_file_watcher':
        this.calls.push({ command, args });
        return null as T;
      default:
        return super.invoke<T>(command, args);
    }
  }
}
