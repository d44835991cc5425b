// The ten pages of the main window: id (also the hash route), title, place in the rail.
import { EmptyState } from '../widgets.jsx';
import { AboutPage } from './about.jsx';
import { AppsPage } from './apps/apps_page.jsx';
import { BotsPage } from './bots.jsx';
import { DashboardPage } from './dashboard.jsx';
import { LogsPage } from './logs.jsx';
import { PlatformPage } from './platform.jsx';
import { SettingsPage } from './settings.jsx';
import { SetupPage } from './setup/setup_page.jsx';
import { StatsPage } from './stats.jsx';
import { StorePage } from './store/store_page.jsx';

export const pageList = [
  { id: 'dashboard', title: '总览', rail: 'upper' },
  { id: 'setup', title: '快速开始', rail: null },
  { id: 'bots', title: '机器人', rail: 'upper' },
  { id: 'apps', title: '应用', rail: 'upper' },
  { id: 'store', title: '商店', rail: 'upper' },
  { id: 'platform', title: '平台', rail: 'upper' },
  { id: 'logs', title: '日志', rail: 'upper' },
  { id: 'stats', title: '统计', rail: 'upper' },
  { id: 'settings', title: '设置', rail: 'foot' },
  { id: 'about', title: '关于', rail: 'foot' },
];

export function pageTitle(id) {
  return pageList.find((p) => p.id === id)?.title ?? '';
}

const pages = {
  dashboard: DashboardPage,
  setup: SetupPage,
  bots: BotsPage,
  apps: AppsPage,
  store: StorePage,
  platform: PlatformPage,
  logs: LogsPage,
  stats: StatsPage,
  settings: SettingsPage,
  about: AboutPage,
};

export function renderPage(id) {
  const Page = pages[id];
  if (Page) return <Page />;
  return (
    <div class={`page page-${id}`}>
      <EmptyState title={pageTitle(id)} />
    </div>
  );
}
