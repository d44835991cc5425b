// The dialog that picks the bots an app serves.
import { useState } from 'preact/hooks';
import { appName } from '../../apps.js';
import { OutsideText, escapeControls } from '../../outside_text.jsx';
import { useConsole } from '../../context.js';
import { BotAvatar, Button, Toggle } from '../../widgets.jsx';
import { SaveDialog } from './save_dialog.jsx';

export function BindingEditor({ app, bots, onClose }) {
  const { toast } = useConsole();
  const [all, setAll] = useState(!(app.bots?.length > 0));
  const [ticked, setTicked] = useState(() => new Set(app.bots ?? []));
  const flip = (id) =>
    setTicked((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const request = () => {
    // Only the bots shown count: an id the app still lists for a bot that is gone is no choice,
    // and an empty list would give the app every bot.
    const ids = all ? [] : bots.map((b) => b.bot_id).filter((id) => ticked.has(id));
    if (!all && ids.length === 0) {
      toast('err', '请至少勾选一个机器人，或打开「全部机器人」');
      return null;
    }
    return {
      path: '/api/apps/bindings',
      body: { app: app.name, bots: ids },
      done: (reply) => `${appName(app)}：${reply.detail || '装配已更新'}`,
    };
  };
  return (
    <SaveDialog
      title={`作用机器人 · ${escapeControls(appName(app))}`}
      onClose={onClose}
      request={request}
    >
      <div class="toggle-row">
        <Toggle label="全部机器人" checked={all} onChange={setAll} />
        <span>
          <strong>全部机器人</strong>
          <span class="hint">开启后应用接收所有机器人的事件（含后续新建）</span>
        </span>
      </div>
      {!all && (
        <div class="field">
          <span class="field-label">选择装配的机器人</span>
          <span class="field-tip">仅勾选的机器人事件会投递给该应用；应用侧也只看到这些机器人</span>
          <div class="bind-tools">
            <Button size="small" onClick={() => setTicked(new Set(bots.map((b) => b.bot_id)))}>
              全选
            </Button>
            <Button
              size="small"
              onClick={() =>
                setTicked((set) => new Set(bots.map((b) => b.bot_id).filter((id) => !set.has(id))))
              }
            >
              反选
            </Button>
            <Button size="small" onClick={() => setTicked(new Set())}>
              清空
            </Button>
            <span class="hint">
              已选 {bots.filter((b) => ticked.has(b.bot_id)).length}/{bots.length}
            </span>
          </div>
          {bots.length === 0 ? (
            <p class="hint">暂无机器人实例，请先在「机器人」页创建</p>
          ) : (
            bots.map((bot) => (
              <label class="bind-row" key={bot.bot_id}>
                <input
                  type="checkbox"
                  checked={ticked.has(bot.bot_id)}
                  onChange={() => flip(bot.bot_id)}
                />
                <BotAvatar bot={bot} size={24} />
                <OutsideText text={bot.nickname || bot.bot_id} />
                {bot.nickname && <span class="mono dim">{bot.bot_id}</span>}
              </label>
            ))
          )}
        </div>
      )}
    </SaveDialog>
  );
}
