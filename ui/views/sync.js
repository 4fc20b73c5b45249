'use strict';
// The sync view ("Đồng bộ"): the core's sync pairs, each switched on or off, run by hand, edited
// or deleted here; pairEdit adds or edits one around the shared destination picker (dest.js).
// The page keeps nothing of the pairs beyond the list it last drew.

const MODE = [
  ['up', 'Máy → nơi lưu', 'Chỉ đẩy thay đổi từ máy lên'],
  ['down', 'Nơi lưu → máy', 'Chỉ kéo thay đổi về máy'],
  ['two', 'Hai chiều', 'Tệp mới hơn thắng, giữ hai bên giống nhau'],
];
const EVERY = [
  [0, 'Chỉ chạy tay'],
  [5, 'Mỗi 5 phút'],
  [15, 'Mỗi 15 phút'],
  [30, 'Mỗi 30 phút'],
  [60, 'Mỗi giờ'],
  [360, 'Mỗi 6 giờ'],
  [1440, 'Mỗi ngày'],
];

// Pairs whose "Chạy ngay" is between the click and the list read after it: the button stays dead,
// whichever reading draws it meanwhile, so one click never starts two runs.
const syncStarting = new Set();
// Each reading of the list takes a number; only the latest one draws.
let syncGen = 0;

const modeLabel = (m) => (MODE.find((x) => x[0] === m) || [m, m])[1];
const destIcon = (dest) => (dest && dest.t === 'nas' ? 'nas' : dest && dest.t === 'photos' ? 'photo' : 'drive');
const addPairButton = (id) =>
  '<button' + (id ? ' id="' + id + '"' : '') + ' class="btn pri" data-s="add">' + ic('plus') + ' Thêm cặp đồng bộ</button>';

// The re-read while a pair runs. One falling while a dialog is open waits its turn (2 s more)
// rather than being dropped, so a finished run never keeps showing "Đang chạy".
function syncReread() {
  clearTimeout(S.syncT);
  S.syncT = setTimeout(function due() {
    S.syncT = 0;
    if (S.view !== 'sync') return;
    if (!$('#modal').hidden) {
      S.syncT = setTimeout(due, 2000);
      return;
    }
    syncView();
  }, 2000);
}

async function syncView() {
  S.dropTo = null;
  // Re-reads keep the button, as they keep unchanged cards: a press on its way and the focus stay.
  if (!$('#topr #sadd')) {
    $('#topr').innerHTML = addPairButton('sadd');
    $('#sadd').onclick = () => pairEdit();
  }
  const gen = ++syncGen;
  let list;
  try {
    list = await inv('sync_list');
  } catch (e) {
    if (gen === syncGen && S.view === 'sync') fail(e);
    return;
  }
  if (gen !== syncGen || S.view !== 'sync') return;
  syncPaint(Array.isArray(list) ? list : []);
}

function pairCard(p, i) {
  const on = !!p.on;
  const every = Number(p.every) || 0;
  const how =
    modeLabel(p.mode) + (p.del ? ' · đồng bộ cả xoá' : '') + ' · ' + (every ? 'tự chạy mỗi ' + every + ' phút' : 'chỉ chạy tay');
  const last = 'Lần chạy: ' + ago(Number(p.last) || 0) + (p.msg ? ' · ' + p.msg : '');
  // The core writes a failed run as "Lỗi: …" and a run with failures as "N lỗi · …": such a line
  // is shown whole, in the error colour, never cut short.
  const failed = /^(Lỗi: |\d+ lỗi · )/.test(p.msg || '');
  const run =
    p.task != null
      ? '<button class="btn" data-s="tasks">' + spin + ' Đang chạy</button>'
      : '<button class="btn" data-s="run" data-i="' + i + '"' + (syncStarting.has(p.id) ? ' disabled' : '') + '>' +
        ic('play') + ' Chạy ngay</button>';
  return (
    '<div class="card pair" data-id="' + esc(p.id) + '">' +
    '<label class="tog" title="' + (on ? 'Đang bật' : 'Đang tắt') + '"><input type="checkbox" data-s="tog" data-i="' + i + '"' +
    (on ? ' checked' : '') + ' aria-label="Bật / tắt ' + esc(p.name) + '"><span></span></label>' +
    '<div class="ends"><div title="' + esc(p.name) + '"><b>' + esc(p.name) + '</b></div>' +
    '<div class="sel-text" title="' + esc(p.local) + '">' + ic('folder') + ' ' + esc(p.local) + '</div>' +
    '<div class="arw" title="' + esc(how) + '">' + ic('sync') + ' ' + esc(how) + '</div>' +
    '<div title="' + esc(p.label) + '">' + ic(destIcon(p.dest)) + ' ' + esc(p.label) + '</div>' +
    '<div class="mu sm' + (failed ? ' lastf' : '') + '" title="' + esc(last) + '">' + esc(last) + '</div></div>' +
    '<div class="row" style="flex-wrap:nowrap;gap:6px">' + run +
    '<button class="btn ic" data-s="edit" data-i="' + i + '" title="Sửa" aria-label="Sửa">' + ic('edit') + '</button>' +
    '<button class="btn ic dan" data-s="del" data-i="' + i + '" title="Xoá" aria-label="Xoá">' + ic('trash') + '</button></div></div>'
  );
}

function syncPaint(pairs) {
  const view = $('#view');
  clearTimeout(S.syncT);
  S.syncT = 0;
  let html;
  if (!pairs.length) {
    html =
      '<div class="card empty">' + ic('sync') + '<h3 style="justify-content:center">Chưa có cặp đồng bộ nào</h3>' +
      '<p>Chọn một thư mục trên máy và nơi lưu (Google Drive, NAS hoặc Google Photos).<br>' +
      'Velantra sẽ giữ hai bên luôn khớp nhau, tự chạy theo lịch bạn chọn.</p>' + addPairButton() + '</div>';
  } else {
    html =
      pairs.map(pairCard).join('') +
      '<p class="mu sm" style="margin-top:4px">Tệp bị xoá khi đồng bộ được chuyển vào Thùng rác của Drive, hoặc thư mục ' +
      '<b>.velantra_thung_rac</b> trên máy / NAS, để có thể lấy lại.</p>';
    if (pairs.some((p) => p.task != null)) syncReread();
  }
  // A reading that changes nothing leaves the cards as they are: the focus, a hovered button and
  // a click on its way keep their element.
  if (!view.firstElementChild || view.firstElementChild._sync !== html) {
    // A control of a card drawn anew hands the focus to its new self on the same pair.
    const had = document.activeElement;
    const card = had && had !== view && view.contains(had) ? had.closest('.pair') : null;
    view.innerHTML = html;
    view.firstElementChild._sync = html;
    if (card) pairFocus(card.dataset.id, had.dataset.s);
  }

  view.onclick = async (e) => {
    if (S.view !== 'sync') return;
    const b = e.target.closest('button[data-s]');
    if (!b || b.disabled) return;
    const a = b.dataset.s;
    const p = pairs[Number(b.dataset.i)];
    if (a === 'add') pairEdit();
    else if (a === 'tasks') go('tasks');
    else if (a === 'edit' && p) pairEdit(p);
    else if (a === 'run' && p) runPair(p, b);
    else if (a === 'del' && p) {
      if (!(await confirmBox('Xoá cặp đồng bộ?', 'Chỉ xoá thiết lập đồng bộ, không xoá tệp ở hai bên.', 'Xoá'))) return;
      try {
        await inv('sync_del', { id: p.id });
      } catch (err) {
        fail(err);
      }
      if (S.view === 'sync') syncView();
    }
  };
  view.onchange = async (e) => {
    const c = e.target.closest('input[data-s="tog"]');
    const p = c && pairs[Number(c.dataset.i)];
    if (!p) return;
    const on = c.checked;
    c.parentElement.title = on ? 'Đang bật' : 'Đang tắt';
    // The editor saves the listed `on`: it must be the one just chosen.
    p.on = on;
    try {
      await inv('sync_toggle', { id: p.id, on });
    } catch (err) {
      // Not stored: the switch shows what the next start will read, unless the person has
      // moved it again meanwhile.
      if (c.checked === on) {
        c.checked = !on;
        c.parentElement.title = on ? 'Đang tắt' : 'Đang bật';
        p.on = !on;
      }
      fail(err);
      // Two changes that both failed leave the switch at the first one's undoing: the list, as
      // stored, settles it.
      if (S.view === 'sync') syncView();
    }
  };
}

// The focus on a pair's card: on its control of that action, else on its run button ("Chạy ngay"
// or "Đang chạy"), whichever stands there now.
function pairFocus(id, action) {
  const card = $$('#view .pair').find((c) => c.dataset.id === id);
  if (!card) return;
  const live = (c) => c && !c.disabled;
  const same = action && $$('[data-s]', card).find((c) => c.dataset.s === action && live(c));
  const b = same || $('button[data-s="run"], button[data-s="tasks"]', card);
  if (live(b)) b.focus({ preventScroll: true });
}

// The pressed button goes dead, which may drop its focus to the page's body: the pair's card takes
// it back once drawn again, unless the person has moved on meanwhile.
function pairRefocus(id) {
  const at = document.activeElement;
  if (!at || at === document.body || !at.isConnected || at.disabled) pairFocus(id, 'run');
}

async function runPair(p, button) {
  if (syncStarting.has(p.id)) return;
  syncStarting.add(p.id);
  const had = document.activeElement === button;
  button.disabled = true;
  try {
    await inv('sync_run', { id: p.id });
  } catch (e) {
    syncStarting.delete(p.id);
    button.disabled = false;
    if (had) pairRefocus(p.id);
    fail(e);
    return;
  }
  toast('Đã bắt đầu đồng bộ', false);
  pollTasks();
  setTimeout(async () => {
    syncStarting.delete(p.id);
    if (S.view !== 'sync') return;
    await syncView();
    if (had && S.view === 'sync') pairRefocus(p.id);
  }, 400);
}

// The picker state of a stored destination.
function destFromPair(d, dest) {
  if (!dest) return;
  d.t = dest.t === 'photos' || dest.t === 'nas' ? dest.t : 'drive';
  if (d.t === 'drive') {
    d.k = dest.k || d.k;
    d.stack = !dest.id || dest.id === 'root' ? [ROOT] : [ROOT, { id: dest.id, name: dest.path || 'thư mục đã chọn' }];
  } else if (d.t === 'photos') {
    d.k = dest.k || d.k;
    d.album = dest.album || (dest.title ? '+' : '');
    d.title = dest.title || '';
  } else d.nas = dest.path || '';
}

function pairEdit(p) {
  const d = newDest(true);
  const f = p
    ? { id: p.id, name: p.name || '', local: p.local || '', mode: p.mode, del: !!p.del, every: Number(p.every) || 0, on: !!p.on, last: Number(p.last) || 0, msg: p.msg || '' }
    : { id: '', name: '', local: '', mode: 'two', del: false, every: 30, on: true, last: 0, msg: '' };
  if (p) destFromPair(d, p.dest);
  // A stored interval the list lacks keeps an entry of its own, so saving never changes it.
  const every = EVERY.some(([v]) => v === f.every) ? EVERY.slice() : EVERY.concat([[f.every, 'Mỗi ' + f.every + ' phút']]).sort((a, b) => a[0] - b[0]);
  const card = modal(
    '<h3>' + ic('sync') + ' ' + (p ? 'Sửa' : 'Thêm') + ' cặp đồng bộ</h3>' +
      '<div class="row"><label class="fld grow"><span>Tên</span><input id="pname" type="text" value="' + esc(f.name) +
      '" placeholder="vd: Ảnh khách tháng 12"></label></div>' +
      '<div class="row" style="align-items:flex-end"><label class="fld grow"><span>Thư mục trên máy</span><input id="plocal" type="text" readonly value="' +
      esc(f.local) + '" placeholder="Chọn thư mục"></label><button class="btn" data-p="pick">' + ic('folder') + ' Chọn…</button></div>' +
      '<div class="fld" style="margin-top:12px"><span>Đồng bộ với</span><div id="pdest"></div></div>' +
      '<div class="row" style="margin-top:12px"><label class="fld grow"><span>Chiều</span><select id="pmode">' +
      MODE.map(([v, l, h]) => '<option value="' + v + '"' + (v === f.mode ? ' selected' : '') + '>' + esc(l + ' — ' + h) + '</option>').join('') +
      '</select></label><label class="fld"><span>Tự chạy</span><select id="pevery">' +
      every.map(([v, t]) => '<option value="' + v + '"' + (v === f.every ? ' selected' : '') + '>' + esc(t) + '</option>').join('') +
      '</select></label></div>' +
      '<div class="row"><label class="ck"><input id="pdel" type="checkbox"' + (f.del ? ' checked' : '') + '> Đồng bộ cả việc xoá tệp</label></div>' +
      '<div class="acts"><button class="btn" data-p="0">Huỷ</button><button class="btn pri" data-p="save">' + ic('check') + ' Lưu</button></div>',
    true,
    true
  );
  card.classList.add('pedit');
  const mode = $('#pmode', card), del = $('#pdel', card);
  // Photos only ever receives: one way up, no deletions.
  const lock = () => {
    const photos = d.t === 'photos';
    mode.disabled = photos;
    del.disabled = photos;
    if (photos) {
      mode.value = 'up';
      del.checked = false;
    }
  };
  destBox($('#pdest', card), d, lock);
  lock();

  card.addEventListener('click', async (e) => {
    const b = e.target.closest('[data-p]');
    if (!b || b.disabled) return;
    if (b.dataset.p === '0') closeModal();
    else if (b.dataset.p === 'pick') {
      try {
        const r = await inv('pick', { kind: 'folder', title: 'Chọn thư mục trên máy' });
        if (!card.isConnected || !Array.isArray(r) || !r.length || !r[0]) return;
        $('#plocal', card).value = r[0];
        const name = $('#pname', card);
        if (!name.value) name.value = base(r[0]);
      } catch (err) {
        fail(err);
      }
    } else if (b.dataset.p === 'save') savePair(b);
  });

  async function savePair(button) {
    const local = $('#plocal', card).value;
    if (!local) return toast('Hãy chọn thư mục trên máy', true);
    if (!destReady(d)) return toast('Hãy chọn nơi đồng bộ', true);
    if (d.t === 'photos' && d.album === '+' && !String(d.title).trim()) return toast('Hãy nhập tên album mới', true);
    const pair = {
      id: f.id,
      name: $('#pname', card).value.trim(),
      local,
      dest: destOf(d),
      mode: mode.value,
      del: del.checked,
      every: Number($('#pevery', card).value),
      on: f.on,
      last: f.last,
      msg: f.msg,
    };
    // Dead from the click to the reply: a second click never saves a second pair.
    button.disabled = true;
    try {
      await inv('sync_save', { pair });
    } catch (err) {
      fail(err);
      button.disabled = false;
      return;
    }
    if (card.isConnected) closeModal();
    toast('Đã lưu cặp đồng bộ', false);
    if (S.view === 'sync') syncView();
  }
}
