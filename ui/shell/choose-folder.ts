// The folder chooser of the shell's "打开已有" and "选择目录": the shared one, which answers a real path.
export { pickFolder as chooseFolder } from '../lib/platform';
