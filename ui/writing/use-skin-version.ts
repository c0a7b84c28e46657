// A counter that moves whenever the interface skin changes, so previews rebuild in the new skin.
import { useEffect, useState } from 'react';

const SKIN_EVENT = 'kavi-ui-test-skin-change';
const SKIN_ATTRIBUTE = 'data-ui-test-skin';

export function useSkinVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((v) => v + 1);
    window.addEventListener(SKIN_EVENT, bump);
    const observer = typeof MutationObserver === 'function' ? new MutationObserver(bump) : null;
    observer?.observe(document.documentElement, { attributes: true, attributeFilter: [SKIN_ATTRIBUTE] });
    return () => {
      window.removeEventListener(SKIN_EVENT, bump);
      observer?.disconnect();
    };
  }, []);
  return version;
}
