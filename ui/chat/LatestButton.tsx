// "回到最新": shown while a reply streams and the writer has scrolled away from the bottom.
import './chat-controls.css';

export function LatestButton({ show, onClick }: { show: boolean; onClick: () => void }) {
  if (!show) return null;
  return (
    <button type="button" className="kv-turn-latest" onClick={onClick}>
      回到最新
    </button>
  );
}
