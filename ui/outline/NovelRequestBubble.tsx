// A user message that carries a wizard request shows the request's summary, and its detail lines on
// demand.
import { useState } from 'react';
import type { NovelGenerationRequest } from './requirements';
import './outline.css';

export function NovelRequestBubble({ request }: { request: NovelGenerationRequest }) {
  const [expanded, setExpanded] = useState(false);
  return (
    <div className="kv-outline-request-bubble">
      <div className="kv-outline-request-summary">{request.summary}</div>
      {request.details.length > 0 && (
        <>
          <button type="button" className="kv-outline-request-toggle" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
            {expanded ? '收起详情' : '展开详情'}
          </button>
          {expanded && (
            <ul className="kv-outline-request-details">
              {request.details.map((d, i) => (
                <li key={i}>{d}</li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
