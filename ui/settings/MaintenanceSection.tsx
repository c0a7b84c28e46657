// The "维护工具" page: upkeep of story memory and the knowledge pages. The foreshadowing cleanup
// comes first; the duplicate-page block follows it.
import { DedupPanel } from './DedupPanel';
import { ForeshadowingCleanupPanel } from './ForeshadowingCleanupPanel';
import './maintenance.css';

export default function MaintenanceSection() {
  return (
    <div className="kv-maintenance" data-ui="maintenance-tools">
      <header className="kv-maintenance-head">
        <h2>维护工具</h2>
        <p className="kv-settings-hint">用于清理资料库的工具：检测并合并重复实体/概念，以及清理伏笔追踪器中的重复、噪声与失效条目。</p>
      </header>
      <ForeshadowingCleanupPanel />
      <DedupPanel />
    </div>
  );
}
