// The developer's dialog for an app's display metadata.
import { useRef, useState } from 'preact/hooks';
import { appName, iconExtensions, iconRefusal } from '../../apps.js';
import { useConsole } from '../../context.js';
import { hasFileDialog, openFileDialog } from '../../shell.js';
import { Button, Field } from '../../widgets.jsx';
import { LoadedAppIcon } from './loaded_app_icon.jsx';
import { SaveDialog } from './save_dialog.jsx';

export function MetaEditor({ app, onClose }) {
  const { toast } = useConsole();
  const [form, setForm] = useState({
    nickname: app.nickname ?? '',
    author: app.author ?? '',
    description: app.description ?? '',
  });
  const [icon, setIcon] = useState({ path: '', data: '', ext: '', preview: '' });
  const input = useRef(null);
  const set = (partial) => setForm((f) => ({ ...f, ...partial }));

  const choose = async () => {
    if (hasFileDialog) {
      try {
        const path = await openFileDialog({
          multiple: false,
          filters: [{ name: '图片', extensions: iconExtensions }],
        });
        if (typeof path === 'string' && path) setIcon({ path, data: '', ext: '', preview: '' });
      } catch (failure) {
        // a failed dialog changes nothing; a refused file says why
        if (typeof failure === 'string') toast('err', failure);
      }
      return;
    }
    input.current?.click();
  };

  const chosen = (event) => {
    const file = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    if (!file) return;
    const refusal = iconRefusal(file);
    if (refusal) {
      toast('err', refusal);
      return;
    }
    const ext = file.name.slice(file.name.lastIndexOf('.') + 1).toLowerCase();
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      setIcon({ path: file.name, data: url.slice(url.indexOf(',') + 1), ext, preview: url });
    };
    reader.onerror = () => toast('err', '图标读取失败');
    reader.readAsDataURL(file);
  };

  const request = () => {
    const body = { name: app.name };
    for (const key of ['nickname', 'author', 'description']) {
      const value = form[key].trim();
      if (value) body[key] = value;
    }
    if (icon.data) {
      body.icon_data_b64 = icon.data;
      body.icon_ext = icon.ext;
    } else if (icon.path.trim()) {
      body.icon_path = icon.path.trim();
    }
    return { path: '/api/apps/dev/meta', body, done: () => `${appName(app)} 开发元数据已保存` };
  };

  return (
    <SaveDialog title={`开发元数据 · ${appName(app)}`} onClose={onClose} request={request}>
      <div class="meta-head">
        <LoadedAppIcon
          app={{ ...app, nickname: form.nickname, icon: icon.preview || app.icon }}
          size={52}
        />
        <p class="hint">开发中应用：元数据写入 dev/{app.name}/manifest.json，打包时随 VKP 分发</p>
      </div>
      <Field label="应用昵称" tip="卡片与列表展示名；留空显示内部标识">
        <input
          class="input"
          name="nickname"
          maxLength={32}
          placeholder={app.name}
          value={form.nickname}
          onInput={(e) => set({ nickname: e.currentTarget.value })}
        />
      </Field>
      <Field label="作者" tip="应用作者名称，随 VKP 分发">
        <input
          class="input"
          name="author"
          maxLength={32}
          placeholder="例如：velkor-example"
          value={form.author}
          onInput={(e) => set({ author: e.currentTarget.value })}
        />
      </Field>
      <Field label="应用介绍" tip="一句话说明应用功能，展示在卡片上">
        <textarea
          class="input"
          name="description"
          rows={3}
          maxLength={120}
          placeholder="例如：命令路由与流式回复测试应用"
          value={form.description}
          onInput={(e) => set({ description: e.currentTarget.value })}
        />
      </Field>
      <div class="field">
        <span class="field-label">本地图标</span>
        <div class="icon-pick">
          <input
            class="input"
            name="icon"
            readOnly
            placeholder="点击右侧按钮选择图片…"
            value={icon.path}
          />
          <Button onClick={choose}>浏览…</Button>
        </div>
        <span class="field-tip">
          选择本地图片文件，复制到 dev 目录并随 VKP 分发（png/jpg/gif/webp/svg，512KB 上限）
        </span>
        <input
          ref={input}
          class="hidden-input"
          type="file"
          name="icon-file"
          accept="image/png,image/jpeg,image/gif,image/webp,image/svg+xml"
          onChange={chosen}
        />
      </div>
      <p class="hint">
        内部标识：<span class="mono">{app.name}</span> · v{app.version}
      </p>
    </SaveDialog>
  );
}
