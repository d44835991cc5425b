// The store page: the cloud platform's app catalogue, an app's detail (store_detail.jsx), and
// installing, updating and uninstalling store apps. Store texts are shown as element text (usage
// notes as Markdown drawn to elements), never as HTML; pictures load only from safe addresses
// (app_icon.jsx).
import { Fragment } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AppIcon } from '../../app_icon.jsx';
import { stateBadge } from '../../bot_rules.js';
import { useConsole, usePlatform } from '../../context.js';
import { OutsideText, escapeControls } from '../../outside_text.jsx';
import { apiRequest, postWithToast } from '../../shell.js';
import { Button, ConfirmDialog, EmptyState, StatusPill } from '../../widgets.jsx';
import { PlatformAbsent } from '../platform.jsx';
import { DetailDialog } from './store_detail.jsx';
import { catalogueApps, formatCount, formatDate, pagerItems } from './store_format.js';

const pageSize = 12;

function catalogueQuery(keyword, category, page) {
  const params = [];
  if (keyword) params.push(`keyword=${encodeURIComponent(keyword)}`);
  if (category) params.push(`category=${encodeURIComponent(category)}`);
  params.push(`page=${page}`, `size=${pageSize}`);
  return params.join('&');
}

export function StorePage() {
  const { overview, refreshOverview, toast, setPage } = useConsole();
  const { platform } = usePlatform();
  const absent = platform?.configured === false;
  const signedIn = !absent && platform?.logged_in === true;
  const [view, setView] = useState('browse');
  const [input, setInput] = useState('');
  const [keyword, setKeyword] = useState('');
  const [category, setCategory] = useState('');
  const [pageNo, setPageNo] = useState(1);
  const [catalogue, setCatalogue] = useState(null);
  const [categories, setCategories] = useState([]);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [installed, setInstalled] = useState({});
  const [updates, setUpdates] = useState({});
  const [installingKey, setInstallingKey] = useState('');
  const [uninstalling, setUninstalling] = useState('');
  const [confirmName, setConfirmName] = useState('');
  const [detailEntry, setDetailEntry] = useState(null);
  const [detail, setDetail] = useState(null);
  const [detailTab, setDetailTab] = useState('intro');
  const installRunning = useRef(false);
  const alive = useRef(true);
  const loadRun = useRef(0);
  const detailRun = useRef(0);
  useEffect(() => () => (alive.current = false), []);

  const loadCatalogue = useCallback(async () => {
    if (!signedIn) return;
    loadRun.current += 1;
    const run = loadRun.current;
    setLoading(true);
    try {
      const reply = await apiRequest(
        'GET',
        `/api/platform/store/apps?${catalogueQuery(keyword, category, pageNo)}`,
      );
      if (!alive.current || run !== loadRun.current) return;
      setCatalogue(reply);
      setLoadError('');
      let list = Array.isArray(reply?.categories)
        ? reply.categories.filter((c) => typeof c === 'string' && c)
        : [];
      if (list.length === 0) {
        list = [];
        for (const app of catalogueApps(reply)) {
          if (typeof app?.category === 'string' && app.category && !list.includes(app.category))
            list.push(app.category);
        }
      }
      setCategories(list);
    } catch (failure) {
      if (!alive.current || run !== loadRun.current) return;
      setLoadError(failure.message);
      setCatalogue(null);
    } finally {
      if (alive.current && run === loadRun.current) setLoading(false);
    }
  }, [signedIn, keyword, category, pageNo]);

  const loadInstalled = useCallback(async () => {
    if (!signedIn) {
      setInstalled({});
      setUpdates({});
      return;
    }
    try {
      const [i, u] = await Promise.all([
        apiRequest('GET', '/api/platform/store/installed'),
        apiRequest('GET', '/api/platform/store/updates'),
      ]);
      if (!alive.current) return;
      setInstalled(i && typeof i === 'object' ? i : {});
      setUpdates(u && typeof u === 'object' ? u : {});
    } catch {
      // both stay as they were
    }
  }, [signedIn]);

  useEffect(() => {
    loadCatalogue();
  }, [loadCatalogue]);
  useEffect(() => {
    loadInstalled();
  }, [loadInstalled]);

  const totalPages = Math.max(
    1,
    Math.ceil((Number(catalogue?.total) || 0) / (Number(catalogue?.size) || 12)),
  );
  useEffect(() => {
    if (catalogue && totalPages < pageNo) setPageNo(totalPages);
  }, [catalogue, totalPages, pageNo]);

  const installedByKey = useMemo(() => {
    const map = {};
    for (const [name, record] of Object.entries(installed)) {
      if (record && typeof record.app_key === 'string') map[record.app_key] = { name, record };
    }
    return map;
  }, [installed]);
  const updatesByKey = useMemo(() => {
    const map = {};
    for (const entry of Object.values(updates)) {
      if (entry && typeof entry.app_key === 'string') map[entry.app_key] = entry;
    }
    return map;
  }, [updates]);
  const updatable = Object.values(updates).filter((e) => e?.has_update === true);

  // After an install or uninstall: the installed apps, the updates and the frame's overview,
  // together; a failure of any of them is silent (the previous data stays).
  const reloadAfterChange = () =>
    Promise.all([loadInstalled(), Promise.resolve(refreshOverview?.()).catch(() => {})]);

  const install = async (key) => {
    if (installRunning.current) return;
    installRunning.current = true;
    setInstallingKey(key);
    await postWithToast(
      toast,
      '/api/platform/store/install',
      { appid: key },
      { done: (reply) => reply.detail || '已安装', fail: '安装失败', after: reloadAfterChange },
    );
    installRunning.current = false;
    if (alive.current) setInstallingKey('');
  };

  const updateAll = async () => {
    for (const entry of Object.values(updates)) {
      if (entry?.has_update === true) await install(entry.app_key);
    }
  };

  const uninstall = async (name) => {
    setConfirmName('');
    setUninstalling(name);
    await postWithToast(
      toast,
      '/api/platform/store/uninstall',
      { name },
      { done: (reply) => reply.detail || '已卸载', fail: '卸载失败', after: reloadAfterChange },
    );
    if (alive.current) setUninstalling('');
  };

  // A detail reply is kept only while its entry's dialog is still the one open: a slow reply for
  // an entry that was closed, or replaced by another, is dropped.
  const openDetail = async (entry) => {
    detailRun.current += 1;
    const run = detailRun.current;
    setDetailEntry(entry);
    setDetail(null);
    setDetailTab('intro');
    try {
      const reply = await apiRequest(
        'GET',
        `/api/platform/store/app?app_key=${encodeURIComponent(entry.app_key)}`,
      );
      if (alive.current && run === detailRun.current) setDetail(reply);
    } catch {
      // the dialog keeps its loading texts
    }
  };
  const closeDetail = () => {
    detailRun.current += 1;
    setDetailEntry(null);
  };

  const refresh = () => {
    loadCatalogue();
    loadInstalled();
  };

  const selectCategory = (c) => {
    setCategory((current) => (current === c ? '' : c));
    setPageNo(1);
  };

  const actionButton = (entry) => {
    const key = entry.app_key;
    const mine = installedByKey[key];
    const update = updatesByKey[key];
    if (installingKey === key) {
      return (
        <Button kind="primary" size="small" busy disabled>
          安装中…
        </Button>
      );
    }
    if (mine && update?.has_update) {
      return (
        <Button kind="primary" size="small" onClick={(e) => (e.stopPropagation(), install(key))}>
          更新到 v{String(update.latest ?? '')}
        </Button>
      );
    }
    if (mine) {
      return (
        <Button kind="ghost" size="small" disabled>
          已安装 v{String(mine.record.version ?? '')}
        </Button>
      );
    }
    return (
      <Button kind="primary" size="small" onClick={(e) => (e.stopPropagation(), install(key))}>
        安装
      </Button>
    );
  };

  const installedCount = Object.keys(installed).length;
  return (
    <div class="page page-store">
      <header class="page-head">
        <div>
          <h2>应用商店</h2>
          <p class="page-sub">
            {absent ? '商店的应用来自云平台' : 'Velkor 云平台 · 平台签名分发，安装即验签'}
            {updatable.length > 0 && <span class="accent"> · {updatable.length} 个可更新</span>}
          </p>
        </div>
        <div class="page-actions">
          {signedIn && (
            <div class="seg" role="tablist">
              <button
                type="button"
                class={`seg-btn ${view === 'browse' ? 'active' : ''}`}
                onClick={() => setView('browse')}
              >
                浏览商店
              </button>
              <button
                type="button"
                class={`seg-btn ${view === 'installed' ? 'active' : ''}`}
                onClick={() => setView('installed')}
              >
                已安装 {installedCount}
              </button>
            </div>
          )}
          {!absent && (
            <Button icon="refresh" onClick={refresh}>
              刷新
            </Button>
          )}
        </div>
      </header>

      {absent ? (
        <PlatformAbsent />
      ) : !signedIn ? (
        <div class="store-signin">
          <EmptyState
            title="登录平台账号后浏览应用商店"
            sub="商店分发包经平台私钥重签，安装时由本机信任库验签，来源可信、篡改即拒"
          />
          <Button kind="primary" onClick={() => setPage('platform')}>
            前往平台中心登录
          </Button>
        </div>
      ) : view === 'browse' ? (
        <>
          {updatable.length > 0 && (
            <div class="store-update-banner">
              <span>
                {updatable.length} 个已安装应用有新版本：
                {updatable.map((e, i) => (
                  <Fragment key={String(e.app_key)}>
                    {i > 0 && '、'}
                    <OutsideText text={`${e.display_name || e.app_key} v${e.latest}`} />
                  </Fragment>
                ))}
              </span>
              <Button
                kind="primary"
                size="small"
                disabled={Boolean(installingKey)}
                onClick={updateAll}
              >
                全部更新
              </Button>
            </div>
          )}
          <div class="store-search">
            <input
              class="input"
              placeholder="搜索应用名称 / 简介，回车确认"
              value={input}
              onInput={(e) => setInput(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  setPageNo(1);
                  setKeyword(input.trim());
                }
              }}
            />
            {keyword && (
              <button
                type="button"
                class="store-clear"
                title="清除搜索"
                aria-label="清除搜索"
                onClick={() => {
                  setInput('');
                  setKeyword('');
                  setPageNo(1);
                }}
              >
                ×
              </button>
            )}
          </div>
          {(categories.length > 0 || category) && (
            <div class="store-categories">
              <button
                type="button"
                class={`chip ${category ? '' : 'active'}`}
                onClick={() => (setCategory(''), setPageNo(1))}
              >
                全部
              </button>
              {(category && !categories.includes(category)
                ? [category, ...categories]
                : categories
              ).map((c) => (
                <button
                  type="button"
                  key={c}
                  class={`chip ${c === category ? 'active' : ''}`}
                  onClick={() => selectCategory(c)}
                >
                  {c}
                </button>
              ))}
            </div>
          )}
          {loading && !catalogue ? (
            <div class="store-grid">
              {[0, 1, 2].map((i) => (
                <div key={i} class="store-card placeholder" />
              ))}
            </div>
          ) : !loading && loadError ? (
            <EmptyState icon="warn" title="商店目录加载失败" sub={loadError} />
          ) : catalogue && catalogueApps(catalogue).length === 0 ? (
            <EmptyState
              title="没有匹配的应用"
              sub={keyword || category ? '换个关键词或清除筛选试试' : '商店暂无上架应用'}
            />
          ) : (
            <div class="store-grid">
              {catalogueApps(catalogue).map((entry) => {
                const mine = installedByKey[entry.app_key];
                return (
                  <div
                    key={entry.app_key}
                    class="store-card"
                    data-app-key={entry.app_key}
                    role="button"
                    tabIndex={0}
                    onClick={() => openDetail(entry)}
                  >
                    <div class="store-card-head">
                      <AppIcon icon={entry.icon} name={entry.name} size={52} />
                      <div class="store-card-title">
                        <strong class="store-name">
                          <OutsideText text={entry.name} />
                        </strong>
                        <span class="store-version">
                          v<OutsideText text={entry.version} />
                        </span>
                        <span
                          class="store-author"
                          title={`开发者：${escapeControls(entry.author || '官方')}`}
                        >
                          <OutsideText text={entry.author || '官方'} />
                        </span>
                      </div>
                    </div>
                    <p class="store-summary">
                      <OutsideText text={entry.summary || '—'} />
                    </p>
                    <div class="store-card-meta">
                      {entry.category && (
                        <button
                          type="button"
                          class="chip"
                          title={`筛选分类：${escapeControls(entry.category)}`}
                          onClick={(e) => {
                            e.stopPropagation();
                            setCategory(entry.category);
                            setPageNo(1);
                          }}
                        >
                          <OutsideText text={entry.category} />
                        </button>
                      )}
                      <span class="store-downloads">{formatCount(entry.downloads)} 次安装</span>
                    </div>
                    <footer class="store-card-foot">
                      <span class="hint">
                        {mine ? `本机 v${mine.record.version ?? ''}` : '官方签名分发'}
                      </span>
                      {actionButton(entry)}
                    </footer>
                  </div>
                );
              })}
            </div>
          )}
          {catalogue && !loadError && (
            <nav class="pager">
              <Button
                size="small"
                disabled={pageNo <= 1 || loading}
                onClick={() => setPageNo(pageNo - 1)}
              >
                上一页
              </Button>
              {pagerItems(pageNo, totalPages).map((item, i) =>
                item === '…' ? (
                  <span key={`gap${i}`} class="pager-gap">
                    …
                  </span>
                ) : (
                  <button
                    type="button"
                    key={item}
                    class={`pager-num ${item === pageNo ? 'active' : ''}`}
                    onClick={() => setPageNo(item)}
                  >
                    {item}
                  </button>
                ),
              )}
              <Button
                size="small"
                disabled={pageNo >= totalPages || loading}
                onClick={() => setPageNo(pageNo + 1)}
              >
                下一页
              </Button>
              <span class="pager-total">共 {Number(catalogue.total) || 0} 个</span>
            </nav>
          )}
        </>
      ) : installedCount === 0 ? (
        <div class="store-signin">
          <EmptyState
            title="尚未从商店安装应用"
            sub="浏览商店目录，点击安装即可自动验签、落盘并加载"
          />
          <Button kind="primary" onClick={() => setView('browse')}>
            浏览商店
          </Button>
        </div>
      ) : (
        <div class="store-grid">
          {Object.entries(installed).map(([name, record]) => {
            const app = (overview?.apps ?? []).find((a) => a.name === name);
            const update = updates[name];
            const key = String(record?.app_key ?? '');
            const badge = app ? stateBadge(app.state) : { tone: 'idle', label: '未加载' };
            const date = formatDate((Number(record?.installed_at) || 0) / 1000);
            return (
              <div key={name} class="store-card installed" data-app-name={name}>
                <div class="store-card-head">
                  <AppIcon
                    icon={app?.icon}
                    name={app?.nickname || record?.display_name || name}
                    size={52}
                  />
                  <div class="store-card-title">
                    <strong class="store-name">
                      <OutsideText text={app?.nickname || record?.display_name || name} />
                    </strong>
                    <span class="store-version">v{String(record?.version ?? '')}</span>
                    {update?.has_update && (
                      <span class="chip accent" title={`可更新到 v${update.latest}`}>
                        可更新 v{String(update.latest)}
                      </span>
                    )}
                  </div>
                  <StatusPill tone={badge.tone} label={badge.label} />
                </div>
                <p class="store-summary">
                  <OutsideText text={record?.summary || `安装于 ${date}`} />
                </p>
                {update?.detail && <p class="store-error">更新检测失败：{String(update.detail)}</p>}
                <footer class="store-card-foot">
                  <span class="hint">商店安装 · 平台签名</span>
                  <div class="store-actions">
                    {update?.has_update && (
                      <Button
                        kind="primary"
                        size="small"
                        busy={installingKey === key}
                        disabled={installingKey === key || Boolean(uninstalling)}
                        onClick={() => install(key)}
                      >
                        {installingKey === key ? '更新中…' : `更新到 v${update.latest}`}
                      </Button>
                    )}
                    <Button
                      kind="ghost"
                      size="small"
                      disabled={installingKey === key || uninstalling === name}
                      onClick={() => setConfirmName(name)}
                    >
                      {uninstalling === name ? '卸载中…' : '卸载'}
                    </Button>
                  </div>
                </footer>
              </div>
            );
          })}
        </div>
      )}

      {confirmName && (
        <ConfirmDialog
          title={`卸载 ${escapeControls(confirmName)}`}
          confirmText="确认卸载"
          onClose={() => setConfirmName('')}
          onConfirm={() => uninstall(confirmName)}
        >
          将从本机移除该应用：停止运行、删除分发包与解包缓存、清除装配绑定。
          <br />
          <small class="muted">应用产生的业务数据（若有）不受影响；可随时从商店重新安装。</small>
        </ConfirmDialog>
      )}

      {detailEntry && (
        <DetailDialog
          entry={detailEntry}
          detail={detail}
          tab={detailTab}
          setTab={setDetailTab}
          action={actionButton(detailEntry)}
          onClose={closeDetail}
          onLinkError={(text) => toast('err', text)}
        />
      )}
    </div>
  );
}
