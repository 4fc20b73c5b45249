'use strict';
// The destination picker shared by the upload views and the sync editor: a Drive folder of a
// linked account, the Photos library or an album, or a NAS / local folder. The caller owns the
// state (newDest); destBox draws it, loads what it needs and reports every change.

const ROOT = { id: 'root', name: 'Drive của tôi' };

function newDest(allowPhotos) {
  const pick = accs('dr')[0] || accs()[0];
  return {
    t: 'drive',
    photos: !!allowPhotos,
    k: pick ? pick.k : '',
    stack: [ROOT],
    items: null,
    album: '',
    title: '',
    albums: null,
    nas: '',
    nitems: null,
  };
}

// The accounts a tab offers: switched on, with that tab's access.
const destAccs = (d) => (d.t === 'nas' ? [] : accs(d.t === 'photos' ? 'ph' : 'dr'));

// Ready only with an account the tab really offers: an account without the tab's access never
// passes for a destination.
function destReady(d) {
  if (d.t === 'nas') return !!d.nas;
  return !!d.k && destAccs(d).some((a) => a.k === d.k);
}

function destOf(d) {
  if (d.t === 'photos')
    return { t: 'photos', k: d.k, album: d.album === '+' ? '' : d.album, title: d.album === '+' ? d.title : '' };
  if (d.t === 'nas') return { t: 'nas', path: d.nas };
  return {
    t: 'drive',
    k: d.k,
    id: d.stack[d.stack.length - 1].id,
    path: d.stack.slice(1).map((e) => e.name).join('/'),
  };
}

function destText(d) {
  if (d.t === 'photos') {
    if (d.album === '+') return 'Google Photos › album mới “' + (d.title || '…') + '”';
    if (d.album) {
      const a = (d.albums || []).find((x) => x.id === d.album);
      return 'Google Photos › album “' + (a ? a.title : '') + '”';
    }
    return 'Google Photos › thư viện';
  }
  if (d.t === 'nas') return d.nas ? 'NAS / máy › ' + d.nas : 'Chưa chọn thư mục';
  return 'Google Drive › ' + d.stack.map((e) => e.name).join(' › ');
}

// Whether `path` is the volume's folder or lies inside it, compared by whole components:
// "/mnt/nas2" is not inside "/mnt/nas".
function insideVolume(path, vol) {
  const v = String(vol).replace(/\/+$/, '');
  const p = String(path);
  return p === v || p.startsWith(v + '/') || (v === '' && p.startsWith('/'));
}

// The folder above a NAS path; null at the top (a root such as "/mnt" is not left upwards).
function nasUp(path) {
  const p = String(path).replace(/[\/\\]+$/, '');
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (i <= 0) return null;
  const up = p.slice(0, i);
  return /^[A-Za-z]:$/.test(up) ? up + '\\' : up;
}

function nasHint() {
  return S.os === 'linux'
    ? 'Kết nối NAS vào máy trước (trình quản lý tệp › Kết nối máy chủ, smb://…, hoặc mount vào /mnt), rồi chọn ở đây.'
    : 'Kết nối NAS vào máy trước (macOS: Finder › Đi › Kết nối máy chủ, smb://…; Windows: Ánh xạ ổ mạng), rồi chọn ở đây.';
}

const spin = '<span class="spin" role="status" aria-label="Đang tải"></span>';

// One chip per mounted volume of S.vols (network shares with their own icon), marked when `path`
// lies inside it; `attr` names the data attribute the caller's click handler looks for.
function volChips(path, attr) {
  return S.vols
    .map(
      (v, i) =>
        '<button class="chip' + (path && insideVolume(path, v.path) ? ' on' : '') + '" data-' + attr + '="vol" data-i="' + i + '" title="' + esc(v.path) + '">' +
        ic(v.net ? 'nas' : 'folder') + ' ' + esc(v.name) + '</button>'
    )
    .join('');
}

// Fills S.vols once (a failure leaves no volumes and says nothing), then calls `then`, as well as
// every other caller that asked while the list was on its way.
function loadVols(then) {
  if (S.vols != null) return;
  if (S._lv) {
    S._lv.push(then);
    return;
  }
  S._lv = [then];
  const done = (vols) => {
    const waiting = S._lv;
    S._lv = null;
    S.vols = vols;
    for (const f of waiting) f();
  };
  inv('volumes').then((r) => done(Array.isArray(r) ? r : []), () => done([]));
}

function destBox(el, d, onChange) {
  const changed = () => {
    paint();
    if (onChange) onChange();
  };
  // A listing can answer after the person left the view and came back to a new picker of the same
  // state: replies paint whichever picker is on screen now, never the one that asked.
  d._paint = paint;
  const repaint = () => d._paint();

  function body() {
    const offered = destAccs(d);
    let h = '';
    if (d.t !== 'nas' && !offered.length) {
      return (
        '<div class="note">' + ic('alert') + '<span>Chưa có tài khoản Google nào ' +
        (d.t === 'photos' ? 'được cấp quyền Google Photos' : 'được kết nối') +
        '. Hãy mở Velantra trên web Marbeck để kết nối, rồi bấm Tải lại.</span></div>' +
        '<div class="row" style="margin-top:10px"><button class="btn" data-d="web">' + ic('open') +
        ' Mở Velantra trên web</button><button class="btn" data-d="reload">' + ic('refresh') + ' Tải lại</button></div>'
      );
    }
    if (d.t !== 'nas')
      h +=
        '<div class="row"><label class="fld grow"><span>Tài khoản</span><select data-d="acc">' +
        offered.map((a) => '<option value="' + esc(a.k) + '"' + (a.k === d.k ? ' selected' : '') + '>' + esc(accLabel(a)) + '</option>').join('') +
        '</select></label></div>';
    if (d.t === 'drive') {
      const me = offered.find((a) => a.k === d.k);
      if (me && me.lim)
        h +=
          '<div class="note">' + ic('info') + '<span>Tài khoản đăng nhập Marbeck chỉ thấy các thư mục do Marbeck / Velantra tạo. ' +
          'Muốn chọn mọi thư mục, hãy bấm “Mở toàn quyền” trong Velantra trên web.</span></div>';
      h +=
        '<div class="row" style="margin-top:10px"><nav class="crumb grow" aria-label="Thư mục đang mở">' +
        d.stack.map((e, i) => (i ? '<i>›</i>' : '') + '<button data-d="crumb" data-i="' + i + '">' + esc(e.name) + '</button>').join('') +
        '</nav><button class="btn" data-d="dmk">' + ic('plus') + ' Thư mục mới</button></div><div class="fl" data-d="list" tabindex="-1">';
      if (d.items == null) h += '<div class="em">' + spin + '</div>';
      else if (!d.items.length) h += '<div class="em">Không có thư mục con. Tệp sẽ được lưu ngay trong thư mục này.</div>';
      else
        h += d.items
          .map((it, i) => '<button class="it" data-d="dir" data-i="' + i + '">' + ic('folder', 'd') + '<span class="nm">' + esc(it.name) + '</span></button>')
          .join('');
      h += '</div>';
    } else if (d.t === 'photos') {
      h +=
        '<div class="row"><label class="fld grow"><span>Album</span><select data-d="album">' +
        '<option value=""' + (d.album === '' ? ' selected' : '') + '>Chỉ thư viện (không vào album)</option>' +
        '<option value="+"' + (d.album === '+' ? ' selected' : '') + '>＋ Tạo album mới…</option>' +
        (d.albums || [])
          .map((a) => '<option value="' + esc(a.id) + '"' + (a.id === d.album ? ' selected' : '') + '>' + esc(a.title) + ' (' + esc(a.mediaItemsCount || 0) + ')</option>')
          .join('') +
        '</select></label>' + (d.albums == null ? spin : '') + '</div>';
      if (d.album === '+')
        h +=
          '<div class="row"><label class="fld grow"><span>Tên album</span><input data-d="title" type="text" value="' + esc(d.title) +
          '" placeholder="vd: Đà Lạt 2024"></label></div>';
      h +=
        '<div class="note">' + ic('info') + '<span>Google Photos chỉ nhận ảnh và video (JPG, PNG, HEIC, RAW, MP4, MOV…). ' +
        'Các tệp khác sẽ được bỏ qua. Chỉ thấy album do Velantra tạo.</span></div>';
    } else {
      h += '<div class="row"><div class="chips">';
      if (S.vols == null) h += spin;
      else if (!S.vols.length) h += '<span class="mu sm">Chưa thấy NAS / ổ mạng nào đang kết nối.</span>';
      else h += volChips(d.nas, 'd');
      h +=
        '</div><button class="btn" data-d="pick">' + ic('folder') + ' Chọn thư mục…</button><button class="btn ic" data-d="vols" title="Tìm lại ổ" aria-label="Tìm lại ổ">' +
        ic('refresh') + '</button></div><p class="mu sm" style="margin-top:8px">' + esc(nasHint()) + '</p>';
      if (d.nas) {
        h +=
          '<div class="row" style="margin-top:10px;flex-wrap:nowrap"><button class="btn ic" data-d="up" title="Lên một cấp" aria-label="Lên một cấp">' + ic('back') +
          '</button><span class="mono sel-text grow">' + esc(d.nas) + '</span><button class="btn" data-d="nmk">' + ic('plus') + ' Thư mục mới</button></div><div class="fl" data-d="list" tabindex="-1">';
        const dirs = (d.nitems || []).filter((e) => e.dir);
        if (d.nitems == null) h += '<div class="em">' + spin + '</div>';
        else if (!dirs.length) h += '<div class="em">Không có thư mục con.</div>';
        else h += dirs.map((e) => '<button class="it" data-d="ndir" data-p="' + esc(e.path) + '">' + ic('folder', 'd') + '<span class="nm">' + esc(e.name) + '</span></button>').join('');
        h += '</div>';
      }
    }
    return h;
  }

  function paint() {
    if (d._paint !== paint || !el.isConnected) return;
    if (d.t !== 'nas') {
      const offered = destAccs(d);
      if (offered.length && !offered.some((a) => a.k === d.k)) {
        d.k = offered[0].k;
        d.items = null;
        d.albums = null;
        d.album = '';
        d.stack = [ROOT];
      }
    }
    // The control in use is drawn anew: its new self (same action, same entry) takes the focus
    // back, else one of the same action, else the first of the list, never the page's body.
    const had = document.activeElement;
    const was = had && had !== el && el.contains(had) && had.dataset && had.dataset.d ? had : null;
    const tabs = [['drive', 'drive', 'Drive']];
    if (d.photos) tabs.push(['photos', 'photo', 'Photos']);
    tabs.push(['nas', 'nas', 'NAS']);
    el.innerHTML =
      '<div class="seg" role="tablist">' +
      tabs.map(([t, i, n]) => '<button role="tab" aria-selected="' + (d.t === t) + '" class="' + (d.t === t ? 'on' : '') + '" data-d="tab" data-t="' + t + '">' + ic(i) + ' ' + n + '</button>').join('') +
      '</div><div style="margin-top:12px">' + body() + '</div>' +
      '<div class="target">' + ic(d.t === 'nas' ? 'nas' : d.t === 'photos' ? 'photo' : 'drive') + ' Lưu vào: <b>' + esc(destText(d)) + '</b></div>';
    if (was) destRefocus(was);
    load();
  }

  function destRefocus(was) {
    const a = was.dataset.d;
    const all = $$('[data-d]', el).filter((c) => !c.disabled);
    const list = $('.fl', el);
    const first = $('.fl .it', el) || list;
    // An entry of the list, or the list itself, opened a folder: the new list takes the focus.
    const inList = a === 'dir' || a === 'ndir' || a === 'list';
    const next =
      all.find((c) => c.dataset.d === a && ['t', 'i', 'p'].every((k) => c.dataset[k] === was.dataset[k])) ||
      (inList ? first : all.find((c) => c.dataset.d === a)) ||
      first ||
      all[0];
    if (next) next.focus({ preventScroll: true });
  }

  function load() {
    if (d.t === 'drive' && d.k && d.items == null && !d._ld) {
      const k = d.k, id = d.stack[d.stack.length - 1].id;
      const same = () => d.k === k && d.stack[d.stack.length - 1].id === id;
      d._ld = true;
      inv('drive_ls', { k, id, dirs: true }).then(
        (r) => {
          d._ld = false;
          if (same()) d.items = Array.isArray(r) ? r : [];
          repaint();
        },
        (e) => {
          d._ld = false;
          fail(e);
          if (same()) d.items = [];
          repaint();
        }
      );
    }
    if (d.t === 'photos' && d.k && d.albums == null && !d._la) {
      const k = d.k;
      d._la = true;
      inv('albums', { k }).then(
        (r) => {
          d._la = false;
          if (d.k === k) d.albums = Array.isArray(r) ? r : [];
          repaint();
        },
        (e) => {
          d._la = false;
          fail(e);
          if (d.k === k) d.albums = [];
          repaint();
        }
      );
    }
    if (d.t === 'nas') loadVols(repaint);
    if (d.t === 'nas' && d.nas && d.nitems == null && !d._ln) {
      const path = d.nas;
      d._ln = true;
      inv('local_ls', { path }).then(
        (r) => {
          d._ln = false;
          if (d.nas === path) d.nitems = Array.isArray(r) ? r : [];
          repaint();
        },
        (e) => {
          d._ln = false;
          fail(e);
          if (d.nas === path) d.nitems = [];
          repaint();
        }
      );
    }
  }

  // After a box the picker opened: its button takes the focus again when the picker was drawn
  // anew while the box was open (the box's own return then found that button gone).
  const destBack = (a) => {
    const f = document.activeElement;
    if (f && f !== document.body && f.isConnected) return;
    const b = $('[data-d="' + a + '"]', el);
    if (b) b.focus({ preventScroll: true });
  };

  el.onclick = async (e) => {
    const b = e.target.closest('[data-d]');
    if (!b || b.tagName === 'SELECT' || b.tagName === 'INPUT') return;
    const a = b.dataset.d;
    if (a === 'tab') {
      if (b.dataset.t !== d.t) {
        d.t = b.dataset.t;
        changed();
      }
    } else if (a === 'dir') {
      const it = d.items && d.items[Number(b.dataset.i)];
      if (!it) return;
      d.stack.push({ id: it.id, name: it.name });
      d.items = null;
      changed();
    } else if (a === 'crumb') {
      d.stack = d.stack.slice(0, Number(b.dataset.i) + 1);
      d.items = null;
      changed();
    } else if (a === 'dmk') {
      const name = await promptBox('Thư mục mới trên Drive', 'Tên thư mục', '');
      if (!name) return;
      try {
        const id = await inv('drive_mkdir', { k: d.k, parent: d.stack[d.stack.length - 1].id, name });
        d.stack.push({ id, name });
        d.items = null;
        changed();
        destBack('dmk');
        toast('Đã tạo thư mục “' + name + '”', false);
      } catch (err) {
        fail(err);
      }
    } else if (a === 'web') {
      const url = S.me && S.me.web ? S.me.web : String(S.cfg.server || '').replace(/\/+$/, '') + '/velantra';
      inv('open_url', { url }).catch(fail);
    } else if (a === 'reload') {
      await loadMe(false);
      changed();
    } else if (a === 'vol') {
      const v = S.vols && S.vols[Number(b.dataset.i)];
      if (!v) return;
      d.nas = v.path;
      d.nitems = null;
      changed();
    } else if (a === 'pick') {
      try {
        const r = await inv('pick', { kind: 'folder', title: 'Chọn thư mục lưu trên NAS / máy' });
        if (Array.isArray(r) && r.length && r[0]) {
          d.nas = r[0];
          d.nitems = null;
          changed();
        }
      } catch (err) {
        fail(err);
      }
    } else if (a === 'vols') {
      S.vols = null;
      paint();
    } else if (a === 'ndir') {
      d.nas = b.dataset.p;
      d.nitems = null;
      changed();
    } else if (a === 'up') {
      const up = nasUp(d.nas);
      if (up == null) return;
      d.nas = up;
      d.nitems = null;
      changed();
    } else if (a === 'nmk') {
      const name = await promptBox('Thư mục mới', 'Tên thư mục', '');
      if (!name) return;
      try {
        d.nas = await inv('local_mkdir', { parent: d.nas, name });
        d.nitems = null;
        changed();
        destBack('nmk');
      } catch (err) {
        fail(err);
      }
    }
  };
  el.onchange = (e) => {
    const s = e.target.closest('[data-d]');
    if (!s) return;
    if (s.dataset.d === 'acc') {
      d.k = s.value;
      d.items = null;
      d.albums = null;
      d.album = '';
      d.stack = [ROOT];
      changed();
    } else if (s.dataset.d === 'album') {
      d.album = s.value;
      changed();
    }
  };
  el.oninput = (e) => {
    const s = e.target.closest('[data-d="title"]');
    if (!s) return;
    d.title = s.value;
    const b = $('.target b', el);
    if (b) b.textContent = destText(d);
    if (onChange) onChange();
  };
  paint();
  return { paint };
}
