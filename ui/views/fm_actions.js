'use strict';
// What the Drive file manager's buttons, menu entries and keys do: each action asks what it
// needs, sends one command, reports the outcome and reloads the listing.

async function fmRun(cmd, args, okText) {
  // A second rename or move of an item whose first is still on its way (the listing shows it as
  // it was until then) goes after the first, so the last choice is what Drive holds. A copy
  // changes nothing of its items: it neither waits nor holds anything up.
  const ids = cmd === 'fm_copy' ? [] : Array.isArray(args.ids) ? args.ids : args.id ? [args.id] : [];
  try {
    const r = await inOrder(ids.map((id) => 'fm\n' + args.k + '\n' + id), () => inv(cmd, args));
    const t = typeof okText === 'function' ? okText(r) : okText;
    if (t) toast(t, false);
  } catch (e) {
    fail(e);
  }
  fmLoad();
}

async function fmDo(a) {
  if (!S.fm) return;
  const st = S.fm;
  const k = st.k;
  const sel = fmSelItems();
  const ids = sel.map((x) => x.id);
  const cur = fmCur();
  switch (a) {
    case 'clear':
      st.sel.clear();
      fmSelPaint();
      // The button pressed went with the bar it stood in: the list, whose selection this was,
      // takes the focus.
      fmListFocus();
      return;
    case 'refresh':
      fmLoad();
      return;
    case 'open':
      if (sel.length) fmOpen(sel[0]);
      return;
    case 'mkdir': {
      const name = await promptBox('Thư mục mới', 'Tên thư mục', '');
      if (!name) return;
      fmRun('drive_mkdir', { k, parent: cur.id, name }, 'Đã tạo thư mục “' + name + '”');
      return;
    }
    case 'upf':
    case 'upd': {
      const paths = await fmPick(a === 'upf' ? 'files' : 'folders', (a === 'upf' ? 'Chọn tệp tải lên ' : 'Chọn thư mục tải lên ') + cur.name);
      if (paths) fmUpload(paths);
      return;
    }
    case 'empty':
      if (
        await confirmBox(
          'Dọn sạch thùng rác?',
          'Mọi tệp trong thùng rác của tài khoản này sẽ bị xoá vĩnh viễn, không khôi phục được.',
          'Xoá vĩnh viễn'
        )
      )
        fmRun('fm_empty_trash', { k }, 'Đã dọn sạch thùng rác');
      return;
  }
  if (!sel.length) return;
  const first = sel[0];
  switch (a) {
    case 'share':
      // The reload draws the action bar that opened the dialog away: the list takes the focus.
      shareBox(k, sel.map((x) => ({ id: x.id, name: x.name, dir: isDir(x) })), () => {
        fmLoad();
        fmListFocus();
      });
      return;
    case 'link':
      if (await copyText(first.webViewLink || openById(first.id)))
        toast('Đã sao chép link. Người nhận cần có quyền mới mở được — bấm Chia sẻ để đổi quyền.', false);
      else toast('Không sao chép được', true);
      return;
    case 'rename': {
      const name = await promptBox('Đổi tên', 'Tên mới', first.name);
      if (!name || name === first.name) return;
      fmRun('fm_rename', { k, id: first.id, name }, 'Đã đổi tên thành “' + name + '”');
      return;
    }
    case 'star': {
      const on = !sel.every((x) => x.starred);
      fmRun('fm_star', { k, ids, on }, on ? 'Đã gắn sao' : 'Đã bỏ gắn sao');
      return;
    }
    case 'move':
    case 'copy': {
      const mv = a === 'move';
      const to = await folderPick(k, (mv ? 'Di chuyển ' : 'Sao chép ') + ids.length + ' mục tới', mv ? 'Chuyển vào đây' : 'Chép vào đây');
      if (!to) return;
      toast(mv ? 'Đang di chuyển…' : 'Đang sao chép… (thư mục lớn có thể mất vài phút)', false);
      fmRun(mv ? 'fm_move' : 'fm_copy', { k, ids, to: to.id }, (n) =>
        (mv ? 'Đã chuyển ' : 'Đã chép ') + n + ' mục vào “' + to.name + '”'
      );
      return;
    }
    case 'trash': {
      const msg =
        sel.length === 1
          ? '“' + first.name + '” sẽ vào thùng rác. Khôi phục được trong 30 ngày.'
          : sel.length + ' mục sẽ vào thùng rác. Khôi phục được trong 30 ngày.';
      if (await confirmBox('Chuyển vào thùng rác?', msg, 'Chuyển vào thùng rác'))
        fmRun('fm_trash', { k, ids }, (n) => 'Đã chuyển ' + n + ' mục vào thùng rác');
      return;
    }
    case 'restore':
      fmRun('fm_restore', { k, ids }, (n) => 'Đã khôi phục ' + n + ' mục');
      return;
    case 'delete':
      if (
        await confirmBox(
          'Xoá vĩnh viễn?',
          sel.length + ' mục sẽ bị xoá hẳn khỏi Google Drive, không khôi phục được.',
          'Xoá vĩnh viễn'
        )
      )
        fmRun('fm_delete', { k, ids }, (n) => 'Đã xoá vĩnh viễn ' + n + ' mục');
      return;
    case 'down': {
      const out = await fmPick('folder', 'Chọn nơi lưu trên máy');
      if (!out || !out[0]) return;
      const cfg = S.cfg || {};
      const rq = {
        k,
        items: sel.map((x) => ({ id: x.id, name: x.name, mime: x.mimeType || '' })),
        out: out[0],
        mode: 'none',
        fmt: 'zip',
        level: Number(cfg.level) || 0,
        small_mb: Number(cfg.small_mb) || 20,
        name: '',
      };
      try {
        const id = await inv('start_download', { rq, threads: 0 });
        toast('Đã thêm tác vụ tải xuống #' + id, false);
        if (typeof pollTasks === 'function') pollTasks();
      } catch (e) {
        fail(e);
      }
      return;
    }
    case 'info':
      fmInfo(first);
      return;
  }
}

// The native picker: the chosen paths, or null when nothing was chosen or it failed.
async function fmPick(kind, title) {
  try {
    const paths = await inv('pick', { kind, title });
    return Array.isArray(paths) && paths.length ? paths : null;
  } catch (e) {
    fail(e);
    return null;
  }
}

async function fmUpload(paths) {
  if (!Array.isArray(paths) || !paths.length || !S.fm) return;
  const st = S.fm;
  const cur = fmCur();
  const dest = { t: 'drive', k: st.k, id: cur.id, path: st.stack.slice(1).map((e) => e.name).join('/') };
  try {
    const id = await inv('start_upload', { rq: { paths, dest, pack: null, share: '' }, kind: 'up', threads: 0 });
    toast('Đang tải lên “' + cur.name + '” (tác vụ #' + id + '). Danh sách tự làm mới khi xong.', false);
    if (!(S.fmWait instanceof Set)) S.fmWait = new Set();
    S.fmWait.add(id);
    if (typeof pollTasks === 'function') pollTasks();
  } catch (e) {
    fail(e);
  }
}

function fmInfo(x) {
  const dir = isDir(x);
  const rows = [['Loại', esc(dir ? 'Thư mục' : x.mimeType || '')]];
  if (!dir) {
    const n = Number(x.size) || 0;
    rows.push(['Dung lượng', esc(fmtB(n) + ' (' + n.toLocaleString('vi-VN') + ' byte)')]);
  }
  const t = x.modifiedTime ? new Date(x.modifiedTime) : null;
  rows.push(['Sửa lần cuối', esc(t && !isNaN(t.getTime()) ? t.toLocaleString('vi-VN') : '')]);
  rows.push(['Chia sẻ', esc(x.shared ? 'Đã chia sẻ' : 'Chỉ mình bạn')]);
  if (x.md5Checksum) rows.push(['MD5', '<span class="sel-text mono">' + esc(x.md5Checksum) + '</span>']);
  rows.push(['Mã tệp', '<span class="sel-text mono">' + esc(x.id) + '</span>']);
  const card = modal(
    '<h3 class="row">' + fIcon(x) + '<span>' + esc(x.name) + '</span></h3><table class="kv">' +
      rows.map(([a, b]) => '<tr><td>' + esc(a) + '</td><td>' + b + '</td></tr>').join('') +
      '</table><div class="acts"><button class="btn" data-a="web">' + ic('open') + ' Mở trên web</button>' +
      '<button class="btn pri" data-a="0">Đóng</button></div>'
  );
  $('.acts', card).onclick = (e) => {
    const b = e.target.closest('[data-a]');
    if (!b) return;
    closeModal();
    if (b.dataset.a === 'web') fmOpen(x);
  };
}

// The Drive folder chooser: resolves with the chosen folder {id, name}, or null.
function folderPick(k, title, okText) {
  return new Promise((resolve) => {
    const stack = [FM_ROOT()];
    let list = null;
    const card = modal(
      '<h3>' + esc(title) + '</h3><div id="pkc" class="crumb"></div><div id="pkl" class="fl" style="max-height:320px" tabindex="-1"></div>' +
        '<div class="acts"><button class="btn" data-a="mk" style="margin-right:auto">' + ic('plus') + ' Thư mục mới</button>' +
        '<button class="btn" data-a="0">Huỷ</button><button class="btn pri" data-a="1">' + esc(okText) + '</button></div>',
      true
    );
    // Closed by Escape or beside the box: nothing chosen.
    card._gone = () => resolve(null);
    const paint = () => {
      if (!card.isConnected) return;
      // A folder or a crumb pressed is drawn away with the list: the new list takes the focus
      // (the list itself while it loads), as the upload picker does.
      const had = document.activeElement;
      const pkn = $('#pkn', card);
      const moved = had && !(pkn && pkn.contains(had)) && ($('#pkc', card).contains(had) || $('#pkl', card).contains(had));
      $('#pkc', card).innerHTML = stack
        .map((e, i) => (i ? '<i>›</i>' : '') + '<button data-cr="' + i + '">' + esc(e.name) + '</button>')
        .join('');
      let h = '';
      if (list === null) h = '<div class="it"><span class="spin"></span> Đang tải…</div>';
      else if (!list.length) h = '<div class="mu" style="padding:12px">Không có thư mục con. Bấm “' + esc(okText) + '” để chọn thư mục này.</div>';
      else
        h = list
          .map((f) => '<button class="it" data-id="' + esc(f.id) + '" data-n="' + esc(f.name) + '">' + ic('folder', 'd') +
            '<span style="flex:1">' + esc(f.name) + '</span><span class="mu2 sm">mở ›</span></button>')
          .join('');
      $('#pkl', card).innerHTML = h;
      if (pkn) $('#pkl', card).prepend(pkn);
      if (pkn && pkn.contains(had)) had.focus();
      else if (moved) ($('#pkl button.it', card) || $('#pkl', card)).focus({ preventScroll: true });
    };
    const load = async () => {
      list = null;
      paint();
      const at = stack[stack.length - 1];
      let r = [];
      try {
        r = await inv('drive_ls', { k, id: at.id, dirs: true });
      } catch (e) {
        if (stack[stack.length - 1] !== at) return;
        fail(e);
        r = [];
      }
      if (stack[stack.length - 1] !== at) return;
      list = Array.isArray(r) ? r : [];
      paint();
    };
    const make = async () => {
      const input = $('#pknm', card);
      const name = input ? input.value.trim() : '';
      if (!name) return;
      const at = stack[stack.length - 1];
      try {
        const id = await inv('drive_mkdir', { k, parent: at.id, name });
        const row = $('#pkn', card);
        if (row) row.remove();
        stack.push({ id, name });
        load();
      } catch (e) {
        fail(e);
      }
    };
    card.addEventListener('click', (e) => {
      const cr = e.target.closest('[data-cr]');
      if (cr) {
        stack.length = Number(cr.dataset.cr) + 1;
        load();
        return;
      }
      const it = e.target.closest('.it[data-id]');
      if (it) {
        stack.push({ id: it.dataset.id, name: it.dataset.n });
        load();
        return;
      }
      const b = e.target.closest('[data-a]');
      if (!b) return;
      if (b.dataset.a === 'mk') {
        if (!$('#pkn', card)) {
          const row = document.createElement('div');
          row.id = 'pkn';
          row.className = 'it';
          row.innerHTML = '<input id="pknm" type="text" placeholder="Tên thư mục mới" style="flex:1"><button class="btn pri" data-a="mkok">Tạo</button>';
          $('#pkl', card).prepend(row);
          $('#pknm', row).onkeydown = (ev) => {
            if (ev.key === 'Enter') make();
          };
        }
        $('#pknm', card).focus();
      } else if (b.dataset.a === 'mkok') make();
      else {
        card._gone = null;
        closeModal();
        resolve(b.dataset.a === '1' ? { id: stack[stack.length - 1].id, name: stack[stack.length - 1].name } : null);
      }
    });
    load();
  });
}
