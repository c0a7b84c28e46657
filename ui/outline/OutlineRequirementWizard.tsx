// The requirement wizard: fixed choices that the outline panel turns into a request. Opening it
// starts from the defaults; a submit that fails the form's check keeps it open with the reason.
import { useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { Input, Label, Textarea } from '../lib/ui/form';
import { CHANNEL_OPTIONS, LENGTH_OPTIONS, MATERIAL_OPTIONS, NARRATIVE_OPTIONS, SELLING_POINTS, TARGETS, TASK_OPTIONS, genreOptionsForChannel, validateNovelGenerationForm, type NovelGenerationForm, type OptionEntry } from './requirements';
import { changeField, freshWizardForm, toggleChip } from './wizard-form';
import './outline.css';

export interface OutlineRequirementWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSubmit: (form: NovelGenerationForm) => void;
}

type SelectField = 'task' | 'length' | 'channel' | 'genre' | 'narrative' | 'materialSource';

export function OutlineRequirementWizard({ open, onOpenChange, onSubmit }: OutlineRequirementWizardProps) {
  const [form, setForm] = useState<NovelGenerationForm>(freshWizardForm);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!open) return;
    setForm(freshWizardForm());
    setError('');
  }, [open]);

  const edit = (next: NovelGenerationForm) => {
    setForm(next);
    setError('');
  };

  const select = (field: SelectField, label: string, options: readonly OptionEntry[]) => (
    <div className="kv-outline-wizard-field">
      <Label htmlFor={`outline-wizard-${field}`}>{label}</Label>
      <select id={`outline-wizard-${field}`} className="kv-input" value={form[field]} onChange={(e) => edit(changeField(form, field, e.target.value))}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );

  const chips = (field: 'sellingPoints' | 'targets', label: string, values: readonly string[]) => (
    <fieldset className="kv-outline-wizard-field kv-outline-wizard-chips">
      <legend>{label}</legend>
      {values.map((v) => (
        <button key={v} type="button" className="kv-outline-chip" aria-pressed={form[field].includes(v)} onClick={() => edit(toggleChip(form, field, v))}>
          {v}
        </button>
      ))}
    </fieldset>
  );

  const submit = () => {
    const problem = validateNovelGenerationForm(form);
    if (problem) {
      setError(problem);
      return;
    }
    onSubmit(form);
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="kv-outline-wizard" data-testid="outline-requirement-wizard">
        <DialogHeader>
          <DialogTitle>生成小说大纲</DialogTitle>
          <DialogDescription>填写本次需求，发送到当前大纲会话；确认结果后再写入小说。</DialogDescription>
        </DialogHeader>
        <div className="kv-outline-wizard-body">
          {select('task', '生成任务', TASK_OPTIONS)}
          {select('length', '篇幅类型', LENGTH_OPTIONS)}
          {select('channel', '频道方向', CHANNEL_OPTIONS)}
          {select('genre', '题材类型', genreOptionsForChannel(form.channel))}
          {form.genre === 'custom' && (
            <div className="kv-outline-wizard-field">
              <Label htmlFor="outline-wizard-customGenre">自定义题材</Label>
              <Input id="outline-wizard-customGenre" placeholder="请输入你想要的题材" value={form.customGenre} onChange={(e) => edit(changeField(form, 'customGenre', e.target.value))} />
            </div>
          )}
          <div className="kv-outline-wizard-field">
            <Label htmlFor="outline-wizard-inspiration">故事灵感 / 处理要求</Label>
            <Textarea
              id="outline-wizard-inspiration"
              rows={4}
              placeholder="写下故事灵感、主角处境，或说明要分析、修改、补全的要求…"
              value={form.inspiration}
              onChange={(e) => edit(changeField(form, 'inspiration', e.target.value))}
            />
          </div>
          {chips('sellingPoints', '核心卖点', SELLING_POINTS)}
          {chips('targets', '生成目标（至少一项）', TARGETS)}
          <div className="kv-outline-wizard-field">
            <Label htmlFor="outline-wizard-scale">作品规模</Label>
            <Input id="outline-wizard-scale" placeholder="例如：100章左右 / 30万字" value={form.scale} onChange={(e) => edit(changeField(form, 'scale', e.target.value))} />
          </div>
          {select('narrative', '叙事方式', NARRATIVE_OPTIONS)}
          {select('materialSource', '已有资料来源', MATERIAL_OPTIONS)}
          {error && (
            <p role="alert" className="kv-form-error">
              {error}
            </p>
          )}
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button onClick={submit}>提交需求</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
