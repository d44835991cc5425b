// The bots page: the configured bots in a list, one in detail; create, edit, start, stop, delete.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  botName,
  defaultIntents,
  flipIntent,
  hasIntent,
  intentList,
  maskId,
  stateBadge,
  tickedIntents,
} from '../bot_rules.js';
import { OutsideText } from '../outside_text.jsx';
import { useConsole, usePlatform } from '../context.js';
import { LoadFailed } from '../load_failed.jsx';
import { apiRequest, postWithToast } from '../shell.js';
import {
  BotAvatar,
  Button,
  EmptyState,
  Field,
  Icon,
  Modal,
  StatusPill,
  Toggle,
} from '../widgets.jsx';

const listMinPx = 220;
const listMaxPx = 480;

function isLive(state) {
  return state === 'running' || state === 'reconnecting';
}

export function BotsPage() {
  const { overview, refreshOverview, setPage, toast, loadErrors } = useConsole();
  const { platform } = usePlatform();
  // Without a readable overview the page says why instead of showing an empty list.
  const failure = overview ? '' : loadErrors.overview;
  const bots = overview?.bots ?? [];
  const apps = overview?.apps ?? [];
  const [selectedId, setSelectedId] = useState(null);
  const [busyId, setBusyId] = useState(null);
  const [editing, setEditing] = useState(null); // null, {create: true} or {bot}
  const [deleting, setDeleting] = useState(null);
  const listWidth = useRef(300);
  const listPane = useRef(null);

  const selected = bots.find((b) => b.bot_id === selectedId) ?? bots[0] ?? null;
  useEffect(() => {
    if (selected && selected.bot_id !== selectedId) setSelectedId(selected.bot_id);
  }, [selected, selectedId]);
  useLayoutEffect(() => {
    if (listPane.current) listPane.current.style.width = `${listWidth.current}px`;
  });

  const running = bots.filter((b) => b.state === 'running').length;

  const control = async (bot) => {
    const action = isLive(bot.state) ? 'stop' : 'start';
    setBusyId(bot.bot_id);
    await postWithToast(
      toast,
      '/api/bots/control',
      { bot_id: bot.bot_id, action },
      {
        done: `${maskId(bot.bot_id)}${action === 'start' ? ' 已启动' : ' 已停止'}`,
        fail: '操作失败',
        after: () => refreshOverview().catch(() => {}),
      },
    );
    setBusyId(null);
  };

  const remove = async (bot) => {
    setBusyId(bot.bot_id);
    try {
      const reply = await apiRequest('POST', '/api/bots/delete', { bot_id: bot.bot_id });
      if (reply?.ok) {
        toast('ok', `机器人 ${maskId(bot.bot_id)} 已删除`);
        await refreshOverview().catch(() => {});
      } else {
        toast('err', reply?.detail || '删除失败');
      }
    } catch (failure) {
      toast('err', `Error: ${failure.message}`);
    } finally {
      setBusyId(null);
      setDeleting(null);
    }
  };

  const startResize = (event) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = listWidth.current;
    const move = (e) => {
      listWidth.current = Math.min(listMaxPx, Math.max(listMinPx, startWidth + e.clientX - startX));
      if (listPane.current) listPane.current.style.width = `${listWidth.current}px`;
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <div class="page page-bots">
      <header class="page-head">
        <div>
          <h2>机器人管理中心</h2>
          <p class="page-sub">
            {failure ? '机器人列表未能读取' : `${bots.length} 个实例 · ${running} 在线`}
          </p>
        </div>
        <div class="page-actions">
          <Button
            icon="refresh"
            onClick={() => refreshOverview().catch((f) => toast('err', f.message))}
          >
            刷新
          </Button>
          <Button kind="primary" icon="plus" onClick={() => setEditing({ create: true })}>
            新增机器人
          </Button>
        </div>
      </header>

      {/* Without a cloud platform there is no account to sign in to. */}
      {platform && platform.configured !== false && platform.logged_in === false && (
        <div class="warn-bar">
          <Icon name="warn" />
          <span>
            <strong>未登录平台账号</strong>
            <span>在本机新建和启动机器人无需登录；使用商店需要登录平台账号。</span>
          </span>
          <Button size="small" onClick={() => setPage('platform')}>
            去登录
          </Button>
        </div>
      )}

      {failure ? (
        <LoadFailed title="机器人列表加载失败" reason={failure} onRetry={refreshOverview} />
      ) : bots.length === 0 ? (
        <EmptyState
          icon="bots"
          title="暂无机器人"
          sub="点击上方「新增机器人」按钮开始配置您的第一个 QQ 机器人"
        />
      ) : (
        <div class="split">
          <aside class="list-pane" ref={listPane}>
            <div class="list-head">
              <span>实例列表</span>
              <span class="count">{bots.length}</span>
            </div>
            {bots.map((bot) => (
              <button
                type="button"
                key={bot.bot_id}
                class={`bot-row ${bot === selected ? 'active' : ''}`}
                data-bot-id={bot.bot_id}
                onClick={() => setSelectedId(bot.bot_id)}
              >
                <BotAvatar bot={bot} size={36} />
                <span class="bot-row-text">
                  <span class="bot-name">
                    <OutsideText text={botName(bot)} />
                  </span>
                  <span class="bot-id">{maskId(bot.bot_id)}</span>
                </span>
                <span
                  class={`dot dot-${stateBadge(bot.state).tone} ${stateBadge(bot.state).tone === 'ok' ? 'glow' : ''}`}
                />
              </button>
            ))}
          </aside>
          <div class="divider" title="拖拽调整列表宽度" onMouseDown={startResize} />
          <section class="detail-pane">
            {selected ? (
              <BotDetail
                bot={selected}
                apps={apps}
                busy={busyId === selected.bot_id}
                onEdit={() => setEditing({ bot: selected })}
                onControl={() => control(selected)}
                onDelete={() => setDeleting(selected)}
              />
            ) : (
              <EmptyState title="选择机器人" sub="从左侧列表选择一个实例查看详情" />
            )}
          </section>
        </div>
      )}

      {editing && (
        <BotDialog
          bot={editing.bot ?? null}
          onClose={() => setEditing(null)}
          onSaved={() => setEditing(null)}
        />
      )}
      {deleting && (
        <Modal
          title="删除机器人"
          danger
          onClose={() => setDeleting(null)}
          footer={
            <>
              <Button kind="ghost" onClick={() => setDeleting(null)}>
                取消
              </Button>
              <Button
                kind="danger"
                busy={busyId === deleting.bot_id}
                disabled={busyId === deleting.bot_id}
                onClick={() => remove(deleting)}
              >
                确认删除
              </Button>
            </>
          }
        >
          <p>确定要删除机器人 {maskId(deleting.bot_id)} 吗？</p>
          <p>删除后该机器人的所有配置将被移除，包括：</p>
          <ul>
            <li>网关会话连接</li>
            <li>事件订阅配置</li>
            <li>运行历史记录</li>
          </ul>
          <p class="danger-text">此操作不可撤销，请谨慎操作。</p>
        </Modal>
      )}
    </div>
  );
}

function BotDetail({ bot, apps, busy, onEdit, onControl, onDelete }) {
  const badge = stateBadge(bot.state);
  const ticked = tickedIntents(bot.intents);
  const served = Array.isArray(bot.apps) ? bot.apps : [];
  return (
    <div class="bot-detail">
      <div class="bot-detail-head">
        <BotAvatar bot={bot} size={72} />
        <div class="bot-detail-title">
          <h3>
            <OutsideText text={botName(bot)} />
          </h3>
          <span class="bot-id">{maskId(bot.bot_id)}</span>
          <StatusPill tone={badge.tone} label={badge.label} />
        </div>
        <div class="bot-detail-actions">
          <Button onClick={onEdit}>编辑</Button>
          <Button
            kind={isLive(bot.state) ? 'plain' : 'primary'}
            disabled={busy}
            onClick={onControl}
          >
            {isLive(bot.state) ? '停止' : '启动'}
          </Button>
          <Button
            kind="danger"
            icon="trash"
            title="删除"
            aria-label="删除"
            disabled={busy}
            onClick={onDelete}
          />
        </div>
      </div>
      <dl class="facts">
        <div>
          <dt>运行环境</dt>
          <dd>{bot.sandbox ? '沙箱' : '正式'}</dd>
        </div>
        <div>
          <dt>会话状态</dt>
          <dd>{bot.state === 'running' ? '在线' : '离线'}</dd>
        </div>
        <div>
          <dt>事件订阅</dt>
          <dd>{ticked.length} 项</dd>
        </div>
        <div>
          <dt>详情</dt>
          <dd class="fact-detail">{bot.detail || '—'}</dd>
        </div>
      </dl>
      {ticked.length > 0 && (
        <div class="tag-block">
          <h4>已订阅事件</h4>
          <div class="tags">
            {ticked.map((i) => (
              <span class="tag" key={i.name}>
                {i.label}
              </span>
            ))}
          </div>
        </div>
      )}
      <div class="tag-block">
        <h4>投递应用</h4>
        <p class="hint">事件将投递给这些应用 · 在应用页配置作用机器人</p>
        {served.length > 0 ? (
          <div class="tags">
            {served.map((name) => {
              const app = apps.find((a) => a.name === name);
              return (
                <span class="tag" key={name} title={name}>
                  <OutsideText text={app?.nickname || name} />
                </span>
              );
            })}
          </div>
        ) : (
          <p class="hint">暂无已加载应用，事件不会产生任何投递</p>
        )}
      </div>
      <p class="hint">修改配置后需要重启机器人才能生效；删除机器人将移除所有配置和会话数据。</p>
    </div>
  );
}

function BotDialog({ bot, onClose, onSaved }) {
  const { refreshOverview, toast } = useConsole();
  const creating = bot === null;
  const [form, setForm] = useState(() => ({
    bot_id: bot?.bot_id ?? '',
    app_secret: '',
    sandbox: Boolean(bot?.sandbox),
    intents: creating ? defaultIntents : Number(bot?.intents ?? 0),
  }));
  const [saving, setSaving] = useState(false);
  const set = (partial) => setForm((f) => ({ ...f, ...partial }));

  const save = async () => {
    if (!form.bot_id.trim()) {
      toast('err', '请输入机器人 AppID');
      return;
    }
    if (creating && !form.app_secret.trim()) {
      toast('err', '请输入 AppSecret');
      return;
    }
    setSaving(true);
    try {
      let reply;
      if (creating) {
        reply = await apiRequest('POST', '/api/bots/create', form);
      } else {
        const body = { bot_id: form.bot_id, sandbox: form.sandbox, intents: form.intents };
        if (form.app_secret.trim()) body.app_secret = form.app_secret;
        reply = await apiRequest('POST', '/api/bots/update', body);
      }
      if (!reply?.ok) throw new Error(reply?.detail || (creating ? '创建失败' : '更新失败'));
      toast(
        'ok',
        creating
          ? `机器人 ${maskId(form.bot_id)} 已创建`
          : `机器人 ${maskId(form.bot_id)} 配置已更新`,
      );
      await refreshOverview().catch(() => {});
      onSaved();
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setSaving(false);
    }
  };

  const categories = [...new Set(intentList.map((i) => i.category))];
  const ticked = tickedIntents(form.intents);
  return (
    <Modal
      title={creating ? '新增机器人' : `编辑机器人 ${maskId(bot.bot_id)}`}
      width={720}
      onClose={onClose}
      footer={
        <>
          <Button kind="ghost" onClick={onClose}>
            取消
          </Button>
          <Button kind="primary" busy={saving} disabled={saving} onClick={save}>
            {creating ? '创建机器人' : '保存修改'}
          </Button>
        </>
      }
    >
      <h4 class="form-section">基本信息</h4>
      <Field label="机器人 AppID" tip="QQ 开放平台获取的应用 ID">
        <input
          class="input"
          name="bot_id"
          value={form.bot_id}
          placeholder="如: 1234567890"
          disabled={!creating}
          onInput={(e) => set({ bot_id: e.currentTarget.value })}
        />
      </Field>
      <Field label="AppSecret" tip={creating ? 'QQ 开放平台获取的应用密钥' : '留空则不修改'}>
        <input
          class="input"
          type="password"
          name="app_secret"
          autocomplete="new-password"
          value={form.app_secret}
          placeholder={creating ? '输入 AppSecret' : '输入新 AppSecret'}
          onInput={(e) => set({ app_secret: e.currentTarget.value })}
        />
      </Field>
      <Field label="运行环境" tip="沙箱环境用于开发测试，正式环境用于生产">
        <div class="toggle-row">
          <Toggle label="运行环境" checked={form.sandbox} onChange={(v) => set({ sandbox: v })} />
          <span>
            <strong>{form.sandbox ? '沙箱环境' : '正式环境'}</strong>
            <span class="hint">
              {form.sandbox ? '用于开发测试，消息不受频控' : '用于生产环境，消息受平台频控'}
            </span>
          </span>
        </div>
      </Field>
      <h4 class="form-section">事件订阅</h4>
      <p class="hint">选择机器人需要监听的事件类型，不同事件对应不同的权限要求</p>
      {categories.map((category) => (
        <div class="intent-group" key={category}>
          <h5>{category}事件</h5>
          <div class="intent-grid">
            {intentList
              .filter((i) => i.category === category)
              .map((i) => (
                <label class="intent" key={i.name} title={i.name}>
                  <input
                    type="checkbox"
                    checked={hasIntent(form.intents, i.bit)}
                    onChange={() => set({ intents: flipIntent(form.intents, i.bit) })}
                  />
                  <span class="intent-label">{i.label}</span>
                  <span class="intent-name">{i.name}</span>
                </label>
              ))}
          </div>
        </div>
      ))}
      {ticked.length > 0 && (
        <p class="intent-summary">
          <span>已选择 {ticked.length} 个事件类型</span>
          <span class="intent-labels">{ticked.map((i) => i.label).join('、')}</span>
        </p>
      )}
    </Modal>
  );
}
