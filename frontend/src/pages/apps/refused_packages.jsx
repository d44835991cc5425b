// What the apps page shows besides the loaded apps: the packages the last start-up refused, with
// the reason each was refused for and, for a signer that is not trusted, what to do; and the
// ways to add an app when no cloud platform (so no store) is configured.
import { OutsideText } from '../../outside_text.jsx';

// The overview's refused packages: entries with a file name, in the order given.
export function refusedPackages(overview) {
  const list = overview?.refused_packages;
  if (!Array.isArray(list)) return [];
  return list.filter((r) => r && typeof r === 'object' && typeof r.file === 'string');
}

function keysFile(overview) {
  const dir = String(overview?.trust_dir ?? '') || 'trust';
  return `${dir.replace(/\/+$/, '')}/keys.json`;
}

export function RefusedPackages({ overview, refused }) {
  return (
    <section class="panel refused-packages" aria-label="未加载的分发包">
      <div class="panel-body">
        <h3 class="refused-title">上次启动时未加载的分发包（{refused.length}）</h3>
        <ul class="refused-list">
          {refused.map((r, i) => (
            <li class="refused-item" key={`${r.file}-${i}`} data-file={r.file}>
              <OutsideText class="mono refused-file" text={r.file} />
              <p class="refused-reason">
                <OutsideText text={r.reason} />
              </p>
              {r.kind === 'untrusted_signer' && (
                <p class="refused-hint">
                  签名者不受本机信任：把签名者的公钥条目（key_id、pubkey、name、added_at，取自签名它的程序旁的
                  trust/keys.json）加入 <code class="selectable">{keysFile(overview)}</code>
                  ，然后重启程序。
                </p>
              )}
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}

// The empty apps page without a cloud platform: the two folders an app can come from.
export function NoStoreWays({ overview }) {
  const devDir = String(overview?.dev_dir ?? '') || 'dev';
  const appsDir = String(overview?.apps_dir ?? '') || 'apps';
  return (
    <div class="apps-ways">
      <p class="apps-ways-lead">
        未配置云平台，没有应用商店。可用以下两种方式添加应用，放好后重启程序：
      </p>
      <ul>
        <li>
          开发中应用：开启开发者模式（设置 → 开发者 → 开发者模式），把应用文件夹（manifest.json
          与应用的 .so）放进 <code class="selectable">{devDir}</code>
        </li>
        <li>
          已签名的分发包：把 .vkp 文件放进 <code class="selectable">{appsDir}</code>
          ，并把其签名者的公钥条目加入 <code class="selectable">{keysFile(overview)}</code>
        </li>
      </ul>
    </div>
  );
}
