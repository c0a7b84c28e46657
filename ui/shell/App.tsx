// The start page until the workspace shell arrives: it proves the bridge to the back end works.
import { useEffect, useState } from 'react';
import { invoke } from '../platform';

export function App() {
  const [status, setStatus] = useState<string>('正在连接后台……');
  const [dir, setDir] = useState<string>('');

  async function check() {
    try {
      await invoke<null>('log_diagnostic', { message: '[shell] bridge check' });
      setDir(await invoke<string>('get_executable_dir'));
      setStatus('后台已连接');
    } catch (err) {
      setStatus(`连接失败：${String(err)}`);
    }
  }

  useEffect(() => {
    void check();
  }, []);

  return (
    <main style={{ fontFamily: 'system-ui, sans-serif', padding: 32 }}>
      <h1>澜笺AI写作</h1>
      <p data-testid="bridge-status">{status}</p>
      {dir && <p data-testid="exe-dir">程序目录：{dir}</p>}
      <button type="button" onClick={check} data-testid="bridge-check">
        检查连接
      </button>
    </main>
  );
}
