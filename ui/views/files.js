'use strict';
// The Drive file manager: sections, search, sort, selection, action bar, context menu and keys.
// The actions themselves live in fm_actions.js, the share dialog in share.js.

const DIRM = 'application/vnd.google-apps.folder';
const isDir = (x) => !!x && x.mimeType === DIRM;
const FM_ROOT = () => ({ id: 'root', name: 'Drive của tôi' });

const FM_SEC = [
  ['dir', 'drive', 'Drive của tôi'],
  ['recent', 'clock', 'Gần đây'],
  ['starred', 'star', 'Có gắn sao'],
  ['shared', 'users', 'Được chia sẻ với tôi'],
  ['trash', 'trash', 'Thùng rác'],
];

// The address that opens an item by its id on Drive's web host; the id is encoded so that
// nothing in it can change the address.
const openById = (id) => 'https://drive.google.com/open?id=' + encodeURIComponent(String(id == null ? '' : id));

function fIcon(x) {
  if (isDir(x)) return ic('folder', 'd');
  const m = String((x && x.mimeType) || '');
  if (m.startsWith('image/')) return ic('photo');
  if (m.startsWith('video/')) return ic('video');
  if (/zip|7z|rar|compressed|tar/.test(m)) return ic('zip');
  return ic('file');
}

function fDate(t) {
  if (!t) return '';
  const d = new Date(t);
  if (isNaN(d.getTime())) return '';
  const now = new Date();
  if (d.toDateString() === now.toDateString())
    return d.toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString('vi-VN');
}

function fmState() {
  const dr = accs('dr');
  const first = dr[0] || accs()[0];
  if (!S.fm)
    S.fm = {
      k: first ? first.k : '',
      sec: 'dir',
      stack: [FM_ROOT()],
      items: null,
      view: [],
      sel: new Set(),
      last: -1,
      q: '',
      sort: 'name',
      asc: true,
      quota: null,
      tag: '',
      seq: 0,
      err: '',
    };
  if (first && !dr.some((a) => a.k === S.fm.k)) S.fm.k = first.k;
  return S.fm;
}

const fmCur = () => S.fm.stack[S.fm.stack.length - 1];
const fmSearching = () => !!S.fm.q;
const fmEff = () => (S.fm.q ? 'search' : S.fm.sec);
const fmInTrash = () => fmEff() === 'trash';
const fmSelItems = () => (S.fm.items || []).filter((x) => S.fm.sel.has(x.id));
const fmHere = () => S.view === 'files' && !!S.fm;

function filesView() {
  const st = fmState();
  const dr = accs('dr');
  if (!dr.length) {
    S.dropTo = null;
    $('#view').innerHTML =
      '<div class="card empty">' + ic('drive') + '<h3>Chưa có tài khoản Google Drive</h3>' +
      '<p>Mở Velantra trên web Marbeck để kết nối tài khoản Google, rồi quay lại đây.</p>' +
      '<button id="fweb" class="btn pri">' + ic('open') + ' Mở Velantra trên web</button></div>';
    $('#fweb').onclick = () => {
      const url = (S.me && S.me.web) || String(S.cfg.server || '') + '/velantra';
      inv('open_url', { url }).catch(fail);
    };
    return;
  }
  let secs = '';
  for (const [key, icon, label] of FM_SEC)
    secs += '<button data-s="' + key + '" title="' + esc(label) + '">' + ic(icon) + '<span>' + esc(label) + '</span></button>';
  let opts = '';
  for (const a of dr)
    opts += '<option value="' + esc(a.k) + '"' + (a.k === st.k ? ' selected' : '') + '>' + esc(accLabel(a)) + '</option>';
  const sorts = [['name', 'Tên'], ['modifiedTime', 'Ngày sửa'], ['size', 'Dung lượng']]
    .map(([v, t]) => '<option value="' + v + '"' + (st.sort === v ? ' selected' : '') + '>' + t + '</option>')
    .join('');
  $('#view').innerHTML =
    '<div class="fm">' +
    '<div class="fm-bar"><select id="facc" title="Tài khoản Google">' + opts + '</select><div id="fsec" class="seg">' + secs + '</div></div>' +
    '<div class="fm-tool"><div id="fcr" class="crumb"></div>' +
    '<label class="fm-q">' + ic('search') + '<input id="fq" type="text" placeholder="Tìm trong Drive" value="' + esc(st.q) + '"></label>' +
    '<select id="fsort" title="Sắp xếp">' + sorts + '</select>' +
    '<button id="fasc" class="btn ic" title="Đảo thứ tự"></button>' +
    '<button id="fre" class="btn ic" title="Làm mới">' + ic('refresh') + '</button></div>' +
    '<div id="fact" class="fm-act"></div>' +
    '<div id="flist" class="fm-list" tabindex="0"></div>' +
    '<div class="fm-foot"><span id="fcnt"></span><span style="flex:1"></span><span id="fquo"></span></div>' +
    '</div>';
  $('#topr').innerHTML = '<span id="fnew"></span>';
  S.dropTo = (paths) => {
    if (S.fm.sec === 'dir' && !S.fm.q) fmUpload(paths);
    else toast('Hãy mở một thư mục trong “Drive của tôi” để thả tệp vào', true);
  };

  $('#facc').onchange = (e) => {
    st.k = e.target.value;
    st.stack = [FM_ROOT()];
    st.sec = 'dir';
    st.q = '';
    $('#fq').value = '';
    st.quota = null;
    fmLoad();
  };
  $('#fsec').onclick = (e) => {
    const b = e.target.closest('[data-s]');
    if (!b) return;
    st.sec = b.dataset.s;
    st.q = '';
    $('#fq').value = '';
    if (st.sec === 'dir') st.stack = [FM_ROOT()];
    fmLoad();
  };
  let qT = 0;
  $('#fq').oninput = (e) => {
    clearTimeout(qT);
    qT = setTimeout(() => {
      st.q = e.target.value.trim();
      fmLoad();
    }, 400);
  };
  $('#fq').onkeydown = (e) => {
    if (e.key !== 'Escape') return;
    clearTimeout(qT);
    e.target.value = '';
    st.q = '';
    fmLoad();
  };
  $('#fsort').onchange = (e) => fmSortBy(e.target.value, true);
  $('#fasc').onclick = () => {
    st.asc = !st.asc;
    fmPaint();
  };
  $('#fre').onclick = () => {
    st.quota = null;
    fmLoad();
  };
  $('#fcr').onclick = (e) => {
    const b = e.target.closest('[data-cr]');
    if (!b) return;
    st.stack = st.stack.slice(0, Number(b.dataset.cr) + 1);
    fmLoad();
  };
  $('#fnew').onclick = (e) => {
    const b = e.target.closest('[data-n]');
    if (b) fmDo(b.dataset.n);
  };
  $('#fact').onclick = (e) => {
    const b = e.target.closest('[data-a]');
    if (b) fmDo(b.dataset.a);
  };
  const list = $('#flist');
  let winT = 0;
  list.onscroll = () => {
    if (!winT)
      winT = requestAnimationFrame(() => {
        winT = 0;
        if (fmHere()) fmWindow();
      });
  };
  list.onclick = fmListClick;
  list.ondblclick = (e) => {
    const r = e.target.closest('.fr');
    if (!r || e.target.closest('input[type=checkbox]')) return;
    const x = st.view[Number(r.dataset.i)];
    if (x) fmOpen(x);
  };
  list.oncontextmenu = (e) => {
    e.preventDefault();
    const r = e.target.closest('.fr');
    if (r) {
      const i = Number(r.dataset.i);
      const x = st.view[i];
      if (x && !st.sel.has(x.id)) {
        st.sel = new Set([x.id]);
        st.last = i;
        fmSelPaint();
      }
    }
    fmMenu(e.clientX, e.clientY, !!r);
  };
  fmLoad();
}

// Sorting by a key: a new key starts with its own direction, the same key flips it.
function fmSortBy(key, fromMenu) {
  const st = S.fm;
  if (!fromMenu && st.sort === key) st.asc = !st.asc;
  else {
    st.sort = key;
    st.asc = key === 'name';
  }
  const sel = $('#fsort');
  if (sel) sel.value = key;
  fmPaint();
}

function fmListClick(e) {
  const st = S.fm;
  const h = e.target.closest('[data-h]');
  if (h) {
    fmSortBy(h.dataset.h, false);
    return;
  }
  const r = e.target.closest('.fr');
  if (!r) {
    if (e.target === e.currentTarget) {
      st.sel.clear();
      fmSelPaint();
    }
    return;
  }
  const i = Number(r.dataset.i);
  const x = st.view[i];
  if (!x) return;
  const box = !!e.target.closest('input[type=checkbox]');
  if (box || e.metaKey || e.ctrlKey) {
    if (st.sel.has(x.id)) st.sel.delete(x.id);
    else st.sel.add(x.id);
    st.last = i;
  } else if (e.shiftKey && st.last >= 0) {
    for (let j = Math.min(st.last, i); j <= Math.max(st.last, i); j++) if (st.view[j]) st.sel.add(st.view[j].id);
  } else {
    st.sel = new Set([x.id]);
    st.last = i;
  }
  fmSelPaint();
}

async function fmLoad() {
  if (!fmHere()) return;
  const st = S.fm;
  st.items = null;
  st.sel = new Set();
  st.last = -1;
  fmPaint();
  const view = fmEff();
  const c = fmCur();
  const k = st.k;
  // Two reloads of one folder ask the same question; only the number tells the newer answer
  // from an older one that arrives late.
  const tag = view + '\u0000' + c.id + '\u0000' + st.q + '\u0000' + ++st.seq;
  st.tag = tag;
  const current = () => S.fm.tag === tag && S.fm.k === k;
  try {
    const items = await inv('fm_list', { k, view, id: view === 'dir' ? c.id : '', q: st.q });
    if (current()) {
      st.items = Array.isArray(items) ? items : [];
      fmPaint();
    }
  } catch (e) {
    fail(e);
    if (current()) {
      st.items = [];
      st.err = errMsg(e);
      fmPaint();
      st.err = '';
    }
  }
  if (st.quota === null) {
    try {
      const q = await inv('drive_quota', { k });
      if (S.fm.k === k) st.quota = q;
    } catch (e) {
      if (S.fm.k === k) st.quota = [0, 0];
    }
    fmFoot();
  }
}

function fmSorted() {
  const st = S.fm;
  const dir = st.asc ? 1 : -1;
  const coll = new Intl.Collator('vi', { numeric: true, sensitivity: 'base' });
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : Number(v) || 0);
  return (st.items || [])
    .map((x, i) => [x, i])
    .sort(([a, ia], [b, ib]) => {
      const da = isDir(a), db = isDir(b);
      if (da !== db) return da ? -1 : 1;
      let c = 0;
      if (st.sort === 'size') c = num(a.size) - num(b.size);
      else if (st.sort === 'modifiedTime') c = String(a.modifiedTime || '').localeCompare(String(b.modifiedTime || ''));
      else c = coll.compare(String(a.name || ''), String(b.name || ''));
      return c * dir || ia - ib;
    })
    .map(([x]) => x);
}

function fmPaint() {
  if (!fmHere() || !$('#flist')) return;
  const st = S.fm;
  const inTrash = fmInTrash();
  for (const b of $$('#fsec [data-s]')) b.classList.toggle('on', !st.q && b.dataset.s === st.sec);
  let cr = '';
  if (st.q) cr = '<span class="mu">Kết quả tìm “' + esc(st.q) + '”</span>';
  else if (st.sec === 'dir')
    cr = st.stack.map((e, i) => (i ? '<i>›</i>' : '') + '<button data-cr="' + i + '">' + esc(e.name) + '</button>').join('');
  else cr = '<span class="mu">' + esc((FM_SEC.find((r) => r[0] === st.sec) || [])[2] || '') + '</span>';
  $('#fcr').innerHTML = cr;
  $('#fasc').innerHTML = ic(st.asc ? 'sortup' : 'sortdn');
  const fnew = $('#fnew');
  if (fnew) {
    if (inTrash) fnew.innerHTML = '<button class="btn dan" data-n="empty">' + ic('trash') + ' Dọn sạch thùng rác</button>';
    else if (st.sec === 'dir' && !st.q)
      fnew.innerHTML =
        '<div class="row fnew"><button class="btn" data-n="mkdir" title="Thư mục mới">' + ic('plus') + '<span>Thư mục mới</span></button>' +
        '<button class="btn" data-n="upf" title="Tải tệp lên thư mục này">' + ic('up') + '<span>Tải tệp lên</span></button>' +
        '<button class="btn" data-n="upd" title="Tải thư mục lên thư mục này">' + ic('folder') + '<span>Tải thư mục lên</span></button></div>';
    else fnew.innerHTML = '';
  }
  st.view = fmSorted();
  const arrow = (k) => (st.sort === k ? (st.asc ? ' ↑' : ' ↓') : '');
  let html =
    '<div class="fh"><span></span><span data-h="name">Tên' + arrow('name') + '</span><span data-h="modifiedTime" class="dt">Sửa lần cuối' +
    arrow('modifiedTime') + '</span><span data-h="size" class="sz">Dung lượng' + arrow('size') + '</span></div>';
  if (st.items === null) html += '<div class="em"><span class="spin"></span> Đang tải…</div>';
  else if (!st.view.length) {
    let t = 'Chưa có mục nào.';
    if (st.err) t = 'Không tải được danh sách. Bấm Làm mới để thử lại.';
    else if (st.q) t = 'Không tìm thấy tệp nào khớp.';
    else if (inTrash) t = 'Thùng rác trống.';
    else if (st.sec === 'dir') t = 'Thư mục trống. Kéo thả tệp vào đây để tải lên.';
    html += '<div class="em">' + esc(t) + '</div>';
  } else if (st.view.length <= FM_ALL) {
    html += fmRows(0, st.view.length);
  } else {
    // A long folder keeps only the rows in sight (and a margin) in the page; the box below
    // them has the whole list's height, so the scroll bar is that of every row.
    st.win = [-1, -1];
    html += '<div class="fwin" style="height:' + st.view.length * FM_ROW + 'px"><div class="fwr"></div></div>';
  }
  $('#flist').innerHTML = html;
  fmWindow();
  fmActs();
  fmFoot();
}

const FM_ALL = 300; // rows written out whole; a longer listing is drawn a window at a time
const FM_ROW = 40; // a row's height in the style sheet
const FM_MARGIN = 30; // rows kept beyond each edge of the window

function fmRows(a, b) {
  const st = S.fm;
  const rows = [];
  for (let i = a; i < b; i++) {
    const x = st.view[i];
    const on = st.sel.has(x.id);
    const size = isDir(x) ? '—' : Number(x.size) ? fmtB(x.size) : '';
    rows.push(
      '<div class="fr' + (on ? ' on' : '') + '" data-i="' + i + '"><input type="checkbox" aria-label="Chọn"' + (on ? ' checked' : '') + '>' +
        fIcon(x) + '<span class="nm" title="' + esc(x.name) + '">' + esc(x.name) + (x.starred ? ic('star', 'st') : '') +
        (x.shared ? '<span title="Đã chia sẻ">' + ic('users', 'sh') + '</span>' : '') + '</span><span class="dt">' +
        esc(fDate(x.modifiedTime)) + '</span><span class="dt">' + esc(size) + '</span></div>'
    );
  }
  return rows.join('');
}

// Writes the rows of a long listing that are in sight, when the scroll left the ones written.
function fmWindow() {
  const list = $('#flist');
  const box = list && $('.fwin', list);
  if (!box) return;
  const st = S.fm;
  const top = Math.max(0, list.scrollTop - box.offsetTop);
  const first = Math.floor(top / FM_ROW), last = Math.ceil((top + (list.clientHeight || 800)) / FM_ROW);
  if (st.win[0] >= 0 && first >= st.win[0] && last <= st.win[1]) return;
  const a = Math.max(0, first - FM_MARGIN), b = Math.min(st.view.length, last + FM_MARGIN);
  st.win = [a, b];
  const rows = $('.fwr', box);
  rows.style.transform = 'translateY(' + a * FM_ROW + 'px)';
  rows.innerHTML = fmRows(a, b);
}

function fmSelPaint() {
  if (!fmHere() || !$('#flist')) return;
  for (const r of $$('#flist .fr')) {
    const x = S.fm.view[Number(r.dataset.i)];
    const on = !!x && S.fm.sel.has(x.id);
    r.classList.toggle('on', on);
    const box = $('input[type=checkbox]', r);
    if (box) box.checked = on;
  }
  fmActs();
  fmFoot();
}

function fmActs() {
  const bar = $('#fact');
  if (!bar) return;
  const sel = fmSelItems();
  const n = sel.length;
  const inTrash = fmInTrash();
  bar.classList.toggle('idle', !n);
  if (!n) {
    bar.innerHTML =
      '<span class="mu">' +
      esc(inTrash
        ? 'Chọn mục để khôi phục hoặc xoá vĩnh viễn.'
        : 'Chọn tệp để chia sẻ link, tải xuống, di chuyển hoặc xoá. Nhấp đúp để mở, chuột phải để xem thêm.') +
      '</span>';
    return;
  }
  const txt = (a, label, icon, cls) => '<button class="btn' + (cls ? ' ' + cls : '') + '" data-a="' + a + '">' + ic(icon) + ' ' + esc(label) + '</button>';
  const icb = (a, label, icon) => '<button class="btn ic" data-a="' + a + '" title="' + esc(label) + '" aria-label="' + esc(label) + '">' + ic(icon) + '</button>';
  let h = '<b>' + n + ' mục đã chọn</b>';
  if (inTrash) h += txt('restore', 'Khôi phục', 'restore') + txt('delete', 'Xoá vĩnh viễn', 'trash', 'dan');
  else {
    h += txt('share', 'Chia sẻ', 'share', 'pri') + txt('down', 'Tải xuống', 'down') + txt('move', 'Di chuyển', 'move') +
      txt('trash', 'Xoá', 'trash', 'dan') + '<span class="vs"></span>';
    if (n === 1 && !isDir(sel[0])) h += icb('link', 'Sao chép link', 'link');
    if (n === 1) h += icb('rename', 'Đổi tên (F2)', 'edit');
    h += icb('copy', 'Sao chép tới…', 'copy');
    h += icb('star', sel.every((x) => x.starred) ? 'Bỏ gắn sao' : 'Gắn sao', 'star');
    if (n === 1) h += icb('info', 'Thông tin', 'info');
  }
  h += '<span style="flex:1"></span><button class="btn ghost ic" data-a="clear" title="Bỏ chọn (Esc)" aria-label="Bỏ chọn (Esc)">' + ic('x') + '</button>';
  bar.innerHTML = h;
}

// The list takes the focus when the control that had it was drawn away (never scrolling the page).
function fmListFocus() {
  const list = $('#flist');
  if (list && (!document.activeElement || document.activeElement === document.body || !document.activeElement.isConnected))
    list.focus({ preventScroll: true });
}

function fmFoot() {
  if (!S.fm || !$('#fcnt')) return;
  const st = S.fm;
  const sum = (xs) => xs.reduce((a, x) => a + (Number(x.size) || 0), 0);
  if (st.items === null) $('#fcnt').textContent = '';
  else {
    const sel = fmSelItems();
    $('#fcnt').textContent =
      st.items.length + ' mục · ' + fmtB(sum(st.items)) + (sel.length ? ' · đã chọn ' + sel.length + ' (' + fmtB(sum(sel)) + ')' : '');
  }
  const q = Array.isArray(st.quota) ? st.quota : [0, 0];
  const used = Number(q[0]) || 0, limit = Number(q[1]) || 0;
  let h = '';
  if (limit > 0)
    h = '<span class="qb"><i style="width:' + Math.min(100, (used / limit) * 100).toFixed(1) + '%"></i></span> Đã dùng ' +
      esc(fmtB(used)) + ' / ' + esc(fmtB(limit));
  else if (used > 0) h = 'Đã dùng ' + esc(fmtB(used)) + ' (không giới hạn)';
  $('#fquo').innerHTML = h;
}

function fmOpen(x) {
  if (!x || fmInTrash()) return;
  const st = S.fm;
  if (isDir(x)) {
    if (st.q || st.sec !== 'dir') {
      st.sec = 'dir';
      st.q = '';
      const f = $('#fq');
      if (f) f.value = '';
      st.stack = [FM_ROOT(), { id: x.id, name: x.name }];
    } else st.stack.push({ id: x.id, name: x.name });
    fmLoad();
    return;
  }
  inv('open_url', { url: x.webViewLink || openById(x.id) }).catch(fail);
}

function fmMenuHide() {
  const m = $('#ctx');
  if (m) m.hidden = true;
}

function fmMenu(x, y, onItem) {
  const st = S.fm;
  const sel = fmSelItems();
  const n = sel.length;
  const inTrash = fmInTrash();
  const E = [];
  const add = (a, label, icon) => E.push([a, label, icon]);
  if (onItem && inTrash) {
    add('restore', 'Khôi phục', 'restore');
    add('delete', 'Xoá vĩnh viễn', 'trash');
  } else if (onItem) {
    if (n === 1) add('open', isDir(sel[0]) ? 'Mở' : 'Mở trên web', 'open');
    add('share', 'Chia sẻ…', 'share');
    if (n === 1 && !isDir(sel[0])) add('link', 'Sao chép link', 'link');
    E.push(null);
    add('down', 'Tải xuống…', 'down');
    if (n === 1) add('rename', 'Đổi tên…', 'edit');
    add('move', 'Di chuyển tới…', 'move');
    add('copy', 'Sao chép tới…', 'copy');
    add('star', n && sel.every((i) => i.starred) ? 'Bỏ gắn sao' : 'Gắn sao', 'star');
    if (n === 1) add('info', 'Thông tin', 'info');
    E.push(null);
    add('trash', 'Xoá', 'trash');
  } else if (inTrash) add('empty', 'Dọn sạch thùng rác', 'trash');
  else if (st.sec === 'dir' && !st.q) {
    add('mkdir', 'Thư mục mới…', 'plus');
    add('upf', 'Tải tệp lên…', 'up');
    add('upd', 'Tải thư mục lên…', 'folder');
    E.push(null);
    add('refresh', 'Làm mới', 'refresh');
  } else add('refresh', 'Làm mới', 'refresh');
  let m = $('#ctx');
  if (!m) {
    m = document.createElement('div');
    m.id = 'ctx';
    m.className = 'ctx';
    document.body.appendChild(m);
    m.addEventListener('click', (e) => {
      const b = e.target.closest('[data-a]');
      fmMenuHide();
      if (b) fmDo(b.dataset.a);
    });
  }
  m.innerHTML = E.map((e) =>
    e ? '<button data-a="' + e[0] + '"' + (['delete', 'trash', 'empty'].includes(e[0]) ? ' class="dan"' : '') + '>' + ic(e[2]) + '<span>' + esc(e[1]) + '</span></button>' : '<hr>'
  ).join('');
  m.hidden = false;
  m.style.left = '0px';
  m.style.top = '0px';
  const w = m.offsetWidth, h = m.offsetHeight;
  m.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 8)) + 'px';
  m.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 8)) + 'px';
}

document.addEventListener('mousedown', (e) => {
  const m = $('#ctx');
  if (m && !m.hidden && !m.contains(e.target)) fmMenuHide();
});

document.addEventListener('keydown', (e) => {
  // Only the manager on screen may act: after sign-out the last listing is still in memory.
  if (!fmHere() || $('#app').hidden || !$('#flist') || !$('#modal').hidden) return;
  const m = $('#ctx');
  if (e.key === 'Escape' && m && !m.hidden) {
    fmMenuHide();
    return;
  }
  // Selection keys belong to the page, the list and its rows: on a focused button or link, Enter
  // and the others are that control's own (Enter on "Di chuyển" opens the chooser, nothing else).
  const t = e.target;
  const st = S.fm;
  // Escape clears the selection from the action bar too, as its "Bỏ chọn (Esc)" says; the button
  // it was on goes with the bar, so the list takes the focus.
  if (e.key === 'Escape' && t && t.closest && t.closest('#fact')) {
    st.sel.clear();
    fmSelPaint();
    fmListFocus();
    return;
  }
  const onList = !t || t === document.body || t === document.documentElement || (t.closest && t.closest('#flist'));
  if (!onList || (t.closest && t.closest('input,select,textarea,button,a'))) return;
  const mod = e.metaKey || e.ctrlKey;
  const n = st.sel.size;
  if (mod && (e.key === 'a' || e.key === 'A')) {
    e.preventDefault();
    st.sel = new Set((st.items || []).map((x) => x.id));
    fmSelPaint();
  } else if (e.key === 'Escape') {
    st.sel.clear();
    fmSelPaint();
  } else if ((e.key === 'Delete' || (mod && e.key === 'Backspace')) && n) {
    e.preventDefault();
    fmDo(fmInTrash() ? 'delete' : 'trash');
  } else if (e.key === 'F2' && n === 1) {
    e.preventDefault();
    fmDo('rename');
  } else if (e.key === 'Enter' && n === 1) {
    fmOpen(fmSelItems()[0]);
  } else if (e.key === 'Backspace' && !mod && st.sec === 'dir' && !st.q && st.stack.length > 1) {
    e.preventDefault();
    st.stack.pop();
    fmLoad();
  }
});
