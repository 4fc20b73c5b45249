'use strict';
// The download view "Nén và tải xuống": files and folders chosen in one account's Drive come down
// into a folder of this computer or a mounted NAS, as they are or gathered into one zip or 7z.

const FOLDER_MIME = 'application/vnd.google-apps.folder';

function downForm() {
  if (!S.form.down) {
    const c = S.cfg || {};
    const pick = accs('dr')[0] || accs()[0];
    S.form.down = {
      k: pick ? pick.k : '',
      stack: [ROOT],
      items: null,
      sel: new Map(), // Drive id -> {id, name, mime}, in the order chosen
      out: '',
      pack: !!c.auto_pack_download,
      mode: 'small',
      fmt: 'zip',
      small_mb: Number(c.small_mb) || 20,
      name: '',
      threads: 0,
      level: Number(c.level) || 0,
    };
  }
  return S.form.down;
}

// The typed size limit: empty, not a number or 0 gives 20; below 1 gives 1; a fraction is rounded,
// since the command takes whole MiB.
function smallMb(v) {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n) || n === 0 || String(v).trim() === '') return 20;
  return n < 1 ? 1 : n;
}

function downView() {
  const f = downForm();
  S.dropTo = null;
  const view = $('#view');
  view.innerHTML =
    '<div class="grid2"><div class="card"><h3><span class="n">1</span>Chọn trên Google Drive<span class="r" id="dcnt"></span></h3>' +
    '<div id="dbrw"></div></div>' +
    '<div><div class="card"><h3><span class="n">2</span>Lưu về</h3>' +
    '<div class="row" style="flex-wrap:nowrap"><input id="dout" type="text" readonly class="grow" placeholder="Chọn thư mục trên máy hoặc NAS" aria-label="Lưu về">' +
    '<button class="btn" data-w="pick">' + ic('folder') + ' Chọn…</button></div>' +
    '<div class="chips" id="dvol" style="margin-top:10px"></div></div>' +
    '<div class="card"><h3><span class="n">3</span>Nén khi tải</h3><div id="dopt"></div></div></div></div>' +
    '<div class="foot"><div id="dsum" class="grow mu"></div><button id="dgo" class="btn pri big">' + ic('down') + ' Bắt đầu tải xuống</button></div>';

  const mine = () => S.view === 'down' && S.form.down === f;

  // A part of the view is drawn anew on every change: the control that had the focus in it gets
  // it back in its new self (same action, same entry), never the page's body. A folder opened
  // (its name, a crumb) hands it to the new list: the list itself while it loads, then its first
  // entry.
  function redraw(el, draw) {
    const had = document.activeElement;
    const was = had && el.contains(had) && had.dataset && had.dataset.w ? had : null;
    draw();
    if (!was) return;
    const a = was.dataset.w;
    const all = $$('[data-w]', el).filter((c) => !c.disabled && c.tabIndex >= 0);
    const same = (c) => c.dataset.w === a && c.dataset.i === was.dataset.i && (a !== 'mode' || c.value === was.value);
    const list = $('.fl', el);
    const first = list && all.find((c) => list.contains(c));
    const toList = a === 'crumb' || a === 'list' || a === 'open';
    const next = (toList ? first || list : all.find(same) || all.find((c) => c.dataset.w === a)) || list || all[0];
    if (next) next.focus({ preventScroll: true });
  }

  function summary() {
    $('#dcnt').textContent = f.sel.size ? 'đã chọn ' + f.sel.size + ' mục' : '';
    const b = $('#dgo');
    b.disabled = !!f.busy || !f.sel.size || !f.out;
    b.innerHTML = (f.busy ? '<span class="spin"></span>' : ic('down')) + ' Bắt đầu tải xuống';
    $('#dsum').textContent = !f.sel.size
      ? 'Chọn tệp hoặc thư mục trên Drive'
      : !f.out
        ? 'Chọn nơi lưu trên máy'
        : f.sel.size + ' mục → ' + f.out;
  }

  function browser() {
    redraw($('#dbrw'), browserDraw);
  }

  function browserDraw() {
    const offered = accs('dr');
    if (offered.length && !offered.some((a) => a.k === f.k)) {
      f.k = offered[0].k;
      f.sel.clear();
      f.items = null;
      f.stack = [ROOT];
    }
    const el = $('#dbrw');
    if (!offered.length) {
      el.innerHTML =
        '<div class="note">' + ic('alert') +
        '<span>Chưa có tài khoản Google nào được kết nối. Hãy mở Velantra trên web Marbeck để kết nối.</span></div>';
      summary();
      return;
    }
    let h =
      '<div class="row"><label class="fld grow"><span>Tài khoản</span><select data-w="acc">' +
      offered.map((a) => '<option value="' + esc(a.k) + '"' + (a.k === f.k ? ' selected' : '') + '>' + esc(accLabel(a)) + '</option>').join('') +
      '</select></label></div><div class="row" style="margin-top:10px"><nav class="crumb grow" aria-label="Thư mục đang mở">' +
      f.stack.map((e, i) => (i ? '<i>›</i>' : '') + '<button data-w="crumb" data-i="' + i + '">' + esc(e.name) + '</button>').join('') +
      '</nav>' + (f.items && f.items.length ? '<button class="btn ghost" data-w="all">Chọn tất cả</button>' : '') +
      '</div><div class="fl" style="max-height:420px" data-w="list" tabindex="-1">';
    if (f.items == null) h += '<div class="em">' + spin + '</div>';
    else if (!f.items.length) h += '<div class="em">Thư mục trống</div>';
    else
      h += f.items
        .map((it, i) => {
          const dir = it.mimeType === FOLDER_MIME;
          const on = f.sel.has(it.id);
          const right = dir ? 'mở ›' : Number(it.size) > 0 ? fmtB(it.size) : '';
          return (
            '<div class="it' + (on ? ' on' : '') + '" data-w="row" data-i="' + i + '"><input type="checkbox" data-w="ck" data-i="' + i + '"' +
            (on ? ' checked' : '') + ' aria-label="Chọn ' + esc(it.name) + '">' + ic(dir ? 'folder' : 'file', dir ? 'd' : '') +
            (dir ? '<button class="nm" data-w="open" data-i="' + i + '">' + esc(it.name) + '</button>'
              : '<span class="nm">' + esc(it.name) + '</span>') + '<span>' + esc(right) + '</span></div>'
          );
        })
        .join('');
    h +=
      '</div><p class="mu sm" style="margin-top:8px">Bấm vào ô vuông để chọn, bấm vào tên thư mục để mở. ' +
      'Tệp Google Docs / Sheets / Slides được xuất ra DOCX / XLSX / PPTX.</p>';
    el.innerHTML = h;
    summary();
    load();
  }

  function load() {
    if (f.items != null || !f.k || f._ld) return;
    const k = f.k, top = f.stack[f.stack.length - 1];
    // A reply counts only while its folder is still the open one.
    const same = () => f.k === k && f.stack[f.stack.length - 1] === top;
    f._ld = true;
    inv('drive_ls', { k, id: top.id, dirs: false }).then(
      (r) => {
        f._ld = false;
        if (same()) f.items = Array.isArray(r) ? r : [];
        if (mine()) browser();
      },
      (e) => {
        f._ld = false;
        fail(e);
        if (same()) f.items = [];
        if (mine()) browser();
      }
    );
  }

  function toggle(it) {
    if (f.sel.has(it.id)) f.sel.delete(it.id);
    else f.sel.set(it.id, { id: it.id, name: it.name, mime: it.mimeType || '' });
  }

  function outPart() {
    $('#dout').value = f.out;
    $('#dout').title = f.out;
    const el = $('#dvol');
    if (S.vols == null) {
      el.innerHTML = '';
      loadVols(() => {
        if (mine()) outPart();
      });
    } else el.innerHTML = volChips(f.out, 'w');
    summary();
  }

  function opts() {
    redraw($('#dopt'), optsDraw);
  }

  function optsDraw() {
    let h = '<label class="ck"><input type="checkbox" data-w="pack"' + (f.pack ? ' checked' : '') + '> Tự động nén khi tải xuống</label>';
    if (f.pack) {
      const radio = (m, text) =>
        '<label class="ck"><input type="radio" name="dmode" data-w="mode" value="' + m + '"' + (f.mode === m ? ' checked' : '') + '> ' + esc(text) + '</label>';
      h +=
        '<div style="display:flex;flex-direction:column;gap:10px;margin-top:10px">' + radio('small', 'Gom các tệp nhỏ vào một tệp nén (khuyên dùng)') +
        (f.mode === 'small'
          ? '<div class="row" style="margin-left:24px;column-gap:8px"><span>Tệp nhỏ hơn</span><span class="row" style="flex-wrap:nowrap;gap:8px"><input type="number" min="1" max="2048" step="1" data-w="small_mb" value="' +
            esc(f.small_mb) + '" aria-label="Tệp nhỏ hơn (MB)"><span>MB</span></span><span>được gom, tệp lớn tải riêng</span></div>'
          : '') +
        radio('all', 'Nén tất cả thành một tệp') +
        '<div class="row"><span>Định dạng</span><select data-w="fmt" aria-label="Định dạng">' +
        '<option value="zip"' + (f.fmt === 'zip' ? ' selected' : '') + '>ZIP (ghi trực tiếp, nhanh)</option>' +
        '<option value="7z"' + (f.fmt === '7z' ? ' selected' : '') + '>7z (nhỏ hơn)</option></select></div>' +
        '<div class="row" style="margin-top:0"><span>Tên</span><input type="text" data-w="name" value="' + esc(f.name) + '" placeholder="theo mục đầu tiên" aria-label="Tên tệp nén"></div></div>';
    } else h += '<p class="mu sm" style="margin-top:8px">Tải nguyên tệp về, giữ cấu trúc thư mục.</p>';
    h +=
      '<div class="row" style="margin-top:10px"><span>Số luồng</span><select data-w="threads" aria-label="Số luồng">' +
      [0, 4, 8, 16, 32].map((n) => '<option value="' + n + '"' + (n === f.threads ? ' selected' : '') + '>' + (n === 0 ? 'Tự động' : n + ' luồng') + '</option>').join('') +
      '</select></div>';
    $('#dopt').innerHTML = h;
  }

  function setOut(path) {
    f.out = path;
    outPart();
  }

  view.onclick = async (e) => {
    if (!mine()) return;
    const b = e.target.closest('[data-w]');
    if (!b || b.tagName === 'SELECT' || (b.tagName === 'INPUT' && b.dataset.w !== 'ck')) return;
    const a = b.dataset.w;
    if (a === 'crumb') {
      f.stack = f.stack.slice(0, Number(b.dataset.i) + 1);
      f.items = null;
      browser();
    } else if (a === 'all') {
      const list = f.items || [];
      if (list.every((it) => f.sel.has(it.id))) for (const it of list) f.sel.delete(it.id);
      else for (const it of list) if (!f.sel.has(it.id)) toggle(it);
      browser();
    } else if (a === 'ck' || a === 'row' || a === 'open') {
      const it = f.items && f.items[Number(b.dataset.i)];
      if (!it) return;
      if (a !== 'ck' && it.mimeType === FOLDER_MIME) {
        f.stack.push({ id: it.id, name: it.name });
        f.items = null;
      } else toggle(it);
      browser();
    } else if (a === 'vol') {
      const v = S.vols && S.vols[Number(b.dataset.i)];
      if (v) setOut(v.path);
    } else if (a === 'pick') {
      try {
        const r = await inv('pick', { kind: 'folder', title: 'Chọn nơi lưu' });
        if (Array.isArray(r) && r.length && r[0] && S.form.down === f) {
          f.out = r[0];
          if (mine()) outPart();
        }
      } catch (err) {
        fail(err);
      }
    }
  };
  view.onchange = (e) => {
    if (!mine()) return;
    const c = e.target.closest('[data-w]');
    if (!c) return;
    const a = c.dataset.w;
    if (a === 'acc') {
      f.k = c.value;
      f.sel.clear();
      f.items = null;
      f.stack = [ROOT];
      browser();
    } else if (a === 'pack') {
      f.pack = c.checked;
      opts();
    } else if (a === 'mode') {
      f.mode = c.value;
      opts();
    } else if (a === 'fmt') f.fmt = c.value;
    else if (a === 'threads') f.threads = Number(c.value);
    else if (a === 'small_mb') f.small_mb = smallMb(c.value);
  };
  view.oninput = (e) => {
    if (!mine()) return;
    const c = e.target.closest('[data-w]');
    if (!c) return;
    if (c.dataset.w === 'name') f.name = c.value;
    else if (c.dataset.w === 'small_mb') f.small_mb = smallMb(c.value);
  };

  $('#dgo').onclick = async () => {
    // Dead from the click to the reply (kept on the form, so a revisit does not bring it back
    // early): two tasks must never write one folder's ".part" files.
    if (f.busy || !f.sel.size || !f.out) return;
    const rq = {
      k: f.k,
      items: [...f.sel.values()],
      out: f.out,
      mode: f.pack ? f.mode : 'none',
      fmt: f.fmt,
      level: f.level,
      small_mb: f.small_mb,
      name: f.name,
    };
    f.busy = true;
    summary();
    try {
      const id = await inv('start_download', { rq, threads: f.threads });
      toast('Đã thêm tác vụ #' + id + '. Xem tiến độ ở mục Tác vụ.', false);
      f.sel.clear();
      pollTasks();
    } catch (err) {
      fail(err);
    } finally {
      f.busy = false;
      if (mine()) browser();
    }
  };

  browser();
  outPart();
  opts();
}
