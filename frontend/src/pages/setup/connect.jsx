// Connecting the first bot on the setup page: the credential form, the check of the credentials
// with the QQ platform, the bot's creation on this machine and the wait until its session runs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { defaultIntents, maskId } from '../../bot_rules.js';
import { apiRequest } from '../../shell.js';
import { Button } from '../../widgets.jsx';

const connectAttempts = 20;
const connectPauseMs = 1500;

// The form's values, the connection's progress and `connect()`. Once the bot runs,
// `onRunning(id)` selects it and the result reads `doneText` (as it is then).
export function useConnect({ refreshOverview, toast, onRunning, doneText }) {
  const [appId, setAppId] = useState('');
  const [appSecret, setAppSecret] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [result, setResult] = useState(null);
  const done = useRef(doneText);
  done.current = doneText;

  const alive = useRef(true);
  const timers = useRef(new Set());
  useEffect(
    () => () => {
      alive.current = false;
      timers.current.forEach((t) => clearTimeout(t));
    },
    [],
  );
  const pause = (ms) =>
    new Promise((resolve) => {
      const t = setTimeout(() => {
        timers.current.delete(t);
        resolve();
      }, ms);
      timers.current.add(t);
    });

  const connect = async () => {
    const id = appId.trim();
    const secret = appSecret.trim();
    if (!id || !secret) {
      setResult({ kind: 'error', detail: '请填写 QQ 开放平台的 AppID 和 AppSecret' });
      return;
    }
    setConnecting(true);
    try {
      setResult({ kind: 'working', detail: '正在验证 QQ 机器人凭证…' });
      const checked = await apiRequest('POST', '/api/setup/qq-credential-check', {
        bot_id: id,
        app_secret: secret,
      });
      if (!alive.current) return;
      if (!checked?.ok) {
        setResult({
          kind: 'error',
          detail: checked?.detail || 'QQ 机器人凭证校验未通过',
          reason: checked?.reason_code,
        });
        return;
      }
      setResult({ kind: 'working', detail: '凭证校验通过，正在本机创建机器人…' });
      const created = await apiRequest('POST', '/api/bots/create', {
        bot_id: id,
        app_secret: secret,
        sandbox: false,
        intents: defaultIntents,
      });
      if (!alive.current) return;
      if (!created?.ok) {
        setResult({
          kind: 'error',
          detail: created?.detail || '机器人创建失败',
          reason: created?.reason_code,
        });
        return;
      }
      setResult({ kind: 'working', detail: '配置已保存，正在等待机器人连接…' });
      for (let attempt = 1; attempt <= connectAttempts; attempt += 1) {
        if (attempt > 1) await pause(connectPauseMs);
        if (!alive.current) return;
        let reply = null;
        try {
          reply = await refreshOverview();
        } catch {
          reply = null;
        }
        if (!alive.current) return;
        const bot = reply?.bots?.find((b) => b.bot_id === id);
        if (bot?.state === 'running') {
          onRunning(id);
          setAppSecret('');
          setResult({ kind: 'ok', detail: done.current });
          toast('ok', `机器人 ${maskId(id)} 已连接`);
          return;
        }
        if (bot?.state === 'fatal') {
          setResult({
            kind: 'error',
            detail: bot.detail || '机器人连接失败，请检查凭证和开放平台配置',
          });
          return;
        }
        setResult({ kind: 'working', detail: `机器人正在连接… ${attempt}/${connectAttempts}` });
      }
      setResult({
        kind: 'error',
        detail: '机器人已创建，但 30 秒内未进入运行状态，请到机器人页查看详情',
      });
    } catch (failure) {
      if (alive.current) setResult({ kind: 'error', detail: failure.message });
    } finally {
      if (alive.current) setConnecting(false);
    }
  };

  return { appId, setAppId, appSecret, setAppSecret, connecting, result, connect };
}

// The first thing on the page while no bot exists: the credential form (`showForm`), and under
// it the result of the last connection.
export function ConnectPanel({ connection, showForm }) {
  const { appId, setAppId, appSecret, setAppSecret, connecting, result, connect } = connection;
  // Each new result is brought into view: on a short window it may be drawn under the fold.
  const resultBox = useRef(null);
  useEffect(() => {
    if (result) resultBox.current?.scrollIntoView({ block: 'nearest' });
  }, [result]);
  return (
    <section class="panel connect-panel">
      {showForm && (
        <div class="connect-form">
          <h3>连接第一个 QQ 机器人</h3>
          <p class="hint">填写 QQ 开放平台提供的凭证，校验通过后自动创建并启动。</p>
          <div class="connect-fields">
            <label class="field">
              <span class="field-label">AppID</span>
              <input
                class="input"
                name="setup_app_id"
                inputMode="numeric"
                autocomplete="off"
                spellcheck={false}
                placeholder="QQ 机器人 AppID"
                value={appId}
                onInput={(e) => setAppId(e.currentTarget.value)}
              />
            </label>
            <label class="field">
              <span class="field-label">AppSecret</span>
              <input
                class="input"
                name="setup_app_secret"
                type="password"
                autocomplete="new-password"
                placeholder="仅用于本机创建机器人"
                value={appSecret}
                onInput={(e) => setAppSecret(e.currentTarget.value)}
              />
            </label>
          </div>
          <div class="connect-actions">
            <Button kind="primary" busy={connecting} disabled={connecting} onClick={connect}>
              {connecting ? '正在连接…' : '连接机器人'}
            </Button>
            <p class="hint">
              AppSecret 仅随本次创建请求交给本机框架，不会写入浏览器存储或结果记录。
            </p>
          </div>
        </div>
      )}
      {result && (
        <div ref={resultBox} class={`connect-result result-${result.kind}`}>
          <strong>
            {result.kind === 'ok'
              ? '连接成功'
              : result.kind === 'error'
                ? '连接未完成'
                : '正在连接'}
          </strong>
          <span class="connect-detail">{result.detail}</span>
          {result.reason && <code class="reason">{String(result.reason)}</code>}
        </div>
      )}
    </section>
  );
}
