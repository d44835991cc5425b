// The setup page's last step: a real group message to the selected bot and the check-in app's
// reply to it, seen in the message log. Only directions, apps and send states are read, never a
// message's text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { botName } from '../../bot_rules.js';
import { apiRequest } from '../../shell.js';
import { findApp, responderKey, starterApps } from '../../starter.js';
import { Button, StatusPill } from '../../widgets.jsx';

const checkWindowMs = 60_000;
const checkPauseMs = 1500;
const messageAuditBit = 27;

const checkingStates = new Set(['waiting-in', 'waiting-out', 'pending']);

// The check's state {state, message}, whether it is running, `start(bot)` and `cancel(state)`
// (which ends a running check and, given a state, shows that one).
export function useLiveCheck(apps) {
  const [check, setCheck] = useState({ state: 'idle', message: '' });
  const alive = useRef(true);
  const generation = useRef(0);
  const checkTimer = useRef(null);
  useEffect(
    () => () => {
      alive.current = false;
      generation.current += 1;
      clearTimeout(checkTimer.current);
    },
    [],
  );

  const cancel = (state) => {
    generation.current += 1;
    clearTimeout(checkTimer.current);
    if (state) setCheck({ state, message: '' });
  };

  const start = async (bot) => {
    if (!bot) return;
    cancel(null);
    const gen = generation.current;
    const current = () => alive.current && gen === generation.current;
    setCheck({ state: 'waiting-in', message: '' });
    let baseline;
    try {
      const reply = await apiRequest(
        'GET',
        `/api/events/recent?bot_id=${encodeURIComponent(bot.bot_id)}&scene=group&limit=1`,
      );
      if (!current()) return;
      const now = Number(reply?.server_now_ms);
      if (typeof reply?.server_now_ms !== 'number' || !Number.isFinite(now) || now <= 0) {
        setCheck({ state: 'failed', message: '无法获取服务端检测时间，请确认框架已更新后重试' });
        return;
      }
      baseline = Math.trunc(now);
    } catch {
      if (current())
        setCheck({ state: 'failed', message: '无法读取事件检测基准，请检查框架状态后重试' });
      return;
    }
    const deadline = Date.now() + checkWindowMs;
    const marks = new Map();
    let pendingSeen = false;
    const responderName = findApp(
      apps,
      starterApps.find((e) => e.key === responderKey),
    )?.name;
    const fromResponderApp = (r) =>
      r.app === responderKey || (responderName && r.app === responderName);
    const lacksAudit = Math.floor(Number(bot.intents || 0) / 2 ** messageAuditBit) % 2 === 0;
    const timeout = () => {
      let message;
      if (pendingSeen && lacksAudit) {
        message =
          'QQ 已接收回复并进入审核，但当前机器人未订阅消息审核回执。请到机器人设置勾选“消息审核结果”并重启后重试';
      } else if (pendingSeen) message = '回复正在 QQ 审核，60 秒内尚未确认送达。请稍后重试检测';
      else message = '60 秒内未完成收发验证。请确认在机器人所在群聊发送，并检查机器人和应用状态';
      setCheck({ state: 'timeout', message });
    };
    const poll = async () => {
      if (!current()) return;
      if (Date.now() >= deadline) {
        timeout();
        return;
      }
      try {
        const reply = await apiRequest(
          'GET',
          `/api/events/recent?after_ms=${baseline}&bot_id=${encodeURIComponent(bot.bot_id)}&scene=group&limit=100`,
        );
        if (!current()) return;
        const rows = (reply?.rows ?? []).filter(
          (r) => Number(r.ts) > baseline && r.bot_id === bot.bot_id && r.scene === 'group',
        );
        for (const r of rows) {
          if (
            r.direction === 'in' &&
            r.target &&
            r.correlation_id &&
            (r.detail === 'GROUP_AT_MESSAGE_CREATE' || r.detail === 'GROUP_MESSAGE_CREATE')
          ) {
            const key = `${r.target}\n${r.correlation_id}`;
            if (!marks.has(key) || Number(r.ts) < marks.get(key)) marks.set(key, Number(r.ts));
          }
        }
        const answers = (r) => {
          if (!r.target || !r.correlation_id) return false;
          const mark = marks.get(`${r.target}\n${r.correlation_id}`);
          return mark !== undefined && Number(r.ts) >= mark;
        };
        const fromResponder = rows.filter((r) => fromResponderApp(r) && answers(r));
        const failed = fromResponder.find((r) => r.status === 'error');
        if (failed) {
          setCheck({
            state: 'failed',
            message: failed.detail || '签到应用回复失败，请到日志页查看详情',
          });
          return;
        }
        const outbound = fromResponder.filter((r) => r.direction === 'out');
        if (outbound.some((r) => r.status === 'sent')) {
          setCheck({ state: 'passed', message: '' });
          return;
        }
        if (outbound.some((r) => r.status === 'pending')) {
          pendingSeen = true;
          setCheck({ state: 'pending', message: '' });
        } else if (marks.size > 0 && !pendingSeen) {
          setCheck({ state: 'waiting-out', message: '' });
        }
      } catch {
        // the next poll tries again
      }
      if (!current()) return;
      const left = deadline - Date.now();
      if (left <= 0) {
        timeout();
        return;
      }
      checkTimer.current = setTimeout(poll, Math.min(checkPauseMs, left));
    };
    poll();
  };

  return { check, checking: checkingStates.has(check.state), start, cancel };
}

const checkPills = {
  passed: ['ok', '验收通过'],
  failed: ['bad', '发现错误'],
  timeout: ['warn', '等待重试'],
  pending: ['acc', 'QQ 审核中'],
  'waiting-in': ['acc', '检测中'],
  'waiting-out': ['acc', '检测中'],
  idle: ['idle', '尚未检测'],
};

const replySteps = {
  passed: '验证通过',
  pending: '回复正在 QQ 审核，尚未送达',
  'waiting-out': '已收到，等待回复',
  failed: '回复失败',
  timeout: '检测超时',
};

// The section of the check for `bot`; `blocked` while another step of the page runs.
export function LiveCheck({ liveCheck, bot, blocked, setPage }) {
  const { check, checking, start, cancel } = liveCheck;
  const [tone, label] = checkPills[check.state];
  const inboundStep =
    check.state === 'waiting-in'
      ? '等待群消息'
      : check.state === 'idle'
        ? '接收群消息'
        : '已收到群消息';
  return (
    <section class="panel live-check">
      <p class="eyebrow">
        最后一步 · <span>真实回复验收</span>
      </p>
      <h3>去群里发送「@机器人 签到帮助」并开始检测</h3>
      <p class="hint">
        先点击开始检测，再在 60 秒内向已接入机器人的群聊发送“@机器人
        签到帮助”。检测只核对事件方向、应用和发送状态，不采集或展示消息正文。
      </p>
      <ol class="steps">
        <li class="done">
          <strong>基础包就绪</strong>
          <span>{botName(bot)}</span>
        </li>
        <li class={check.state === 'idle' || check.state === 'waiting-in' ? '' : 'done'}>
          <strong>{inboundStep}</strong>
          <span>识别机器人入站事件</span>
        </li>
        <li class={check.state === 'passed' ? 'done' : ''}>
          <strong>{replySteps[check.state] ?? '核对签到回复'}</strong>
          <span>由群签到应用发出</span>
        </li>
      </ol>
      {(check.message || check.state === 'timeout') && (
        <p class="check-message">
          {check.message || '60 秒内未完成收发验证，请检查机器人和应用状态'}
        </p>
      )}
      <div class="check-actions">
        {checking ? (
          <Button onClick={() => cancel('idle')}>取消检测</Button>
        ) : (
          <Button kind="primary" disabled={blocked} onClick={() => start(bot)}>
            {check.state === 'idle'
              ? '开始检测'
              : check.state === 'passed'
                ? '重新检测'
                : '重试检测'}
          </Button>
        )}
        {check.state === 'failed' && <Button onClick={() => setPage('logs')}>查看日志</Button>}
        <StatusPill tone={tone} label={label} />
      </div>
    </section>
  );
}
