// The about page: the product, its version, the running mode and the program's folder, which
// holds all its data.
import logo from '../logo.png';
import { useConsole } from '../context.js';
import { OutsideText } from '../outside_text.jsx';
import { hasWindows } from '../shell.js';

export function AboutPage() {
  const { overview } = useConsole();
  // A browser tab, served by the program or by a web panel, is the web console.
  const mode = hasWindows ? '桌面客户端' : 'Web 管理面';
  const stack = hasWindows ? 'GTK/WebKit · Preact · C++23' : 'Preact · C++23';
  return (
    <div class="page page-about">
      <header class="page-head">
        <div>
          <h2>关于</h2>
          <p class="page-sub">VelkorBot 信息</p>
        </div>
      </header>
      <div class="about-card">
        <img class="about-logo" src={logo} alt="" width="80" height="80" />
        <h3>VelkorBot</h3>
        <p>
          现代化 QQ 机器人管理控制台
          <br />
          为开发者提供高效、美观的管理体验
        </p>
        <span class="pill pill-ok about-pill">
          <span class="pill-dot" />
          版本 {overview?.framework_version || '0.1.0'} · {mode}
        </span>
        <div class="tiles">
          <div class="tile">
            <span class="tile-label">框架版本</span>
            <strong class="tile-value">{overview?.framework_version || '—'}</strong>
          </div>
          <div class="tile">
            <span class="tile-label">运行模式</span>
            <strong class="tile-value">{mode}</strong>
          </div>
          <div class="tile">
            <span class="tile-label">数据目录</span>
            <strong class="tile-value" title="程序目录，数据保存在其中">
              {overview?.program_dir ? <OutsideText text={overview.program_dir} /> : '—'}
            </strong>
          </div>
          <div class="tile">
            <span class="tile-label">技术栈</span>
            <strong class="tile-value">{stack}</strong>
          </div>
        </div>
      </div>
    </div>
  );
}
