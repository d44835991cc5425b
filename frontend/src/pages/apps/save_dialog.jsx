import { useState } from 'preact/hooks';
import { useConsole } from '../../context.js';
import { postWithToast } from '../../shell.js';
import { Button, Modal } from '../../widgets.jsx';

// A dialog with one save action posting to the admin API. `request` gives {path, body, done}
// or null when the form refuses (it has said why); a refusal by the program keeps the dialog
// open with its reason, success toasts `done(reply)`, refreshes the overview and closes.
export function SaveDialog({ title, onClose, request, children }) {
  const { refreshOverview, toast } = useConsole();
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const call = request();
    if (!call) return;
    setSaving(true);
    await postWithToast(toast, call.path, call.body, {
      done: call.done,
      fail: '保存失败',
      after: async () => {
        await refreshOverview().catch(() => {});
        onClose();
      },
    });
    setSaving(false);
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button kind="ghost" onClick={onClose}>
            取消
          </Button>
          <Button kind="primary" busy={saving} disabled={saving} onClick={save}>
            {saving ? '保存中…' : '保存'}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}
