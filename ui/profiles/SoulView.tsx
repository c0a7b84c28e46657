// The soul view: the project soul's editor, or the aura the sidebar chose.
import { useWikiStore } from '../project/wiki-store';
import { CharacterSoulContent } from './CharacterSoulContent';
import { ProjectSoulEditor } from './ProjectSoulEditor';
import { PROJECT_SOUL } from './soul-selection';
import './soul.css';

export function SoulView() {
  const project = useWikiStore((s) => s.project);
  const tab = useWikiStore((s) => s.selectedSoulTab);
  const section = useWikiStore((s) => s.selectedSoulSection);
  const selectedId = useWikiStore((s) => s.selectedSoulId);
  const projectSoul = tab === 'project' || selectedId === PROJECT_SOUL;
  const soul = projectSoul ? 'project' : section === 'custom' ? 'custom' : 'role';
  return (
    <div className="kv-soul" data-ui-page="soul" data-ui-soul={soul} data-ui-state={project ? 'ready' : 'empty'}>
      {projectSoul ? (
        <div data-ui="soul-project-editor" className="kv-soul-project">
          {project ? <ProjectSoulEditor /> : <p className="kv-soul-empty">请先打开一本书，再编辑项目灵魂。</p>}
        </div>
      ) : (
        <div data-ui="soul-role-content" className="kv-soul-role-wrap">
          <CharacterSoulContent />
        </div>
      )}
    </div>
  );
}

export default SoulView;
