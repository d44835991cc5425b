// The container upgrade instructions of browser mode: a container cannot replace itself, so the
// operator runs the upgrade command on the host.
import { useRef } from 'preact/hooks';
import { useConsole } from './context.js';
import { openExternal } from './shell.js';
import { Button } from './widgets.jsx';

export const websiteUrl = 'https://velkor.invalid/';

function bare(version) {
  return String(version ?? '')
    .trim()
    .replace(/^v/, '');
}

// Fetch the new image, stop and remove the container, start it again with its port, its data
// volume and a restart policy.
export function upgradeCommand(version) {
  const tag = bare(version) || 'latest';
  const image = `velkor/velkorbot:${tag}`;
  return [
    `docker pull ${image}`,
    'docker stop velkorbot',
    'docker rm velkorbot',
    `docker run -d --name velkorbot -p 17880:17880 -v velkor-data:/data --restart unless-stopped ${image}`,
  ].join(' && ');
}

export function offlinePackageUrl(version) {
  return `https://velkor.invalid/download/velkorbot-${bare(version)}-linux-x64.tar.gz`;
}

// Copies `text`: the clipboard first, then a hidden read-only text area's selection. True when
// either worked.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // fall through to the selection copy
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.className = 'offscreen';
  document.body.append(area);
  area.select();
  let copied;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

export function UpgradeInstructions({ version }) {
  const { toast, overview } = useConsole();
  const block = useRef(null);
  const shown = bare(version) || bare(overview?.framework_version);
  const command = upgradeCommand(shown);
  const open = (url) => openExternal(url).catch((failure) => toast('err', failure.message));
  const copy = async () => {
    if (await copyText(command)) {
      toast('ok', '升级命令已复制，请在宿主机执行');
      return;
    }
    const range = document.createRange();
    range.selectNodeContents(block.current);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    toast('err', '浏览器拦截了自动复制（HTTP 页面常见），已选中命令，请按 Ctrl+C');
  };
  return (
    <div class="upgrade-steps">
      <p>
        Linux / Web 不能在面板内替换正在运行的容器。请在<strong>宿主机</strong>
        执行下列命令（容器名、端口、数据卷请按实际调整；数据卷保留则令牌与数据都还在）。
      </p>
      <pre class="upgrade-command selectable" ref={block}>
        {command}
      </pre>
      <div class="upgrade-actions">
        <Button kind="primary" size="small" onClick={copy}>
          复制升级命令
        </Button>
        {shown && (
          <Button size="small" onClick={() => open(offlinePackageUrl(shown))}>
            下载离线包
          </Button>
        )}
        <Button size="small" onClick={() => open(websiteUrl)}>
          打开官网
        </Button>
      </div>
    </div>
  );
}
