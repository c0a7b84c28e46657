import './styles/skins.css';
import './styles/components.css';
import './styles/shell.css';
import './styles/project.css';
import './styles/writing.css';
import './styles/chat.css';
import { loadInTurns, showStartFailure } from './shell/start-turns';
import { loadSkin } from './shell/ui-test';

// The stored skin's canvas from the very first paint, before the settings are read.
document.documentElement.setAttribute('data-ui-test-skin', loadSkin());

// The modules that build large tables as they load, each in a task of its own, then the page:
// React's renderer, pinyin's dictionary, the aura names' keys (the traditional-to-simplified
// converter's dictionaries, 30 ms with the collection they leave), the chapter files' collator
// (Chinese collation data, about 15 ms the first time).
void loadInTurns(
  [
    () => import('react-dom/client'),
    () => import('pinyin-pro'),
    () => import('./project/auras/records'),
    () => import('./project/chapter-naming'),
  ],
  () => import('./shell/start-page'),
)
  .then((page) => page.startPage())
  .catch((error: unknown) => showStartFailure(document.getElementById('root'), error));
