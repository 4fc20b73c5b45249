'use strict';
// The upload views: "Tải lên" (up), "Nén và tải lên" (zipup) and "Chia nhỏ file nén tải lên"
// (split). One drawing function serves all three; each kind keeps its own form in S.form.

const UP = {
  up: { photos: true, icon: 'up', start: 'Bắt đầu tải lên' },
  zipup: { photos: false, icon: 'zip', start: 'Nén và tải lên' },
  split: { photos: false, icon: 'split', start: 'Nén, chia nhỏ và tải lên' },
};
const SPLIT_SIZES = [100, 250, 500, 1024, 2048, 4096];
const SHARES = [
  ['', 'Không chia sẻ (chỉ mình tôi)'],
  ['reader', 'Bật link: ai có link đều xem được'],
  ['commenter', 'Bật link: ai có link đều nhận xét được'],
  ['writer', 'Bật link: ai có link đều chỉnh sửa được'],
];

function lvName(l) {
  const n = Number(l) || 0;
  return n <= 0 ? 'Chỉ gói (nhanh nhất)' : n <= 3 ? 'Nhanh' : n <= 6 ? 'Cân bằng' : 'Nhỏ nhất (chậm)';
}

function upForm(kind) {
  if (!S.form[kind]) {
    const c = S.cfg || {};
    const level = Number(c.level) || 0;
    S.form[kind] = {
      src: [],
      meas: null,
      dest: newDest(UP[kind].photos),
      threads: 0,
      pack: kind === 'up' ? !!c.auto_compress : true,
      fmt: c.format || 'zip',
      level: kind === 'split' ? Math.min(level, 3) : level,
      name: '',
      split: kind === 'split',
      split_mb: Number(c.split_mb) || 1024,
      raw: false,
      share: '',
    };
  }
  return S.form[kind];
}

const sizeText = (mb) => (mb >= 1024 ? String(Math.round((mb / 1024) * 100) / 100) + ' GB' : mb + ' MB');

function upView(kind) {
  const f = upForm(kind);
  const K = UP[kind] || UP.up;
  const view = $('#view');
  view.innerHTML =
    '<div class="grid2"><div class="card"><h3><span class="n">1</span>Chọn tệp hoặc thư mục trên máy<span class="r" id="ucnt"></span></h3>' +
    '<div id="drop" class="drop">' + ic('up') + ' Kéo thả tệp / thư mục vào đây<br><small>hoặc</small>' +
    '<div class="row" style="justify-content:center;margin-top:8px"><button class="btn" data-u="pfolders">' + ic('folder') +
    ' Chọn thư mục</button><button class="btn" data-u="pfiles">' + ic('file') + ' Chọn tệp</button></div></div>' +
    '<div class="plist" id="usrc"></div></div>' +
    '<div class="card"><h3><span class="n">2</span>Nơi lưu</h3><div id="udest"></div></div></div>' +
    '<div class="card"><h3><span class="n">3</span>Tuỳ chọn</h3><div id="uopt"></div></div>' +
    '<div class="foot"><div id="usum" class="grow mu"></div><button id="ugo" class="btn pri big">' + ic(K.icon) + ' ' + esc(K.start) + '</button></div>';

  const isPhotos = () => f.dest.t === 'photos';
  const isDrive = () => f.dest.t === 'drive';

  function countText() {
    if (!f.src.length) return '';
    if (!f.meas) return 'đang đếm…';
    return f.meas[0] + ' tệp · ' + fmtB(f.meas[1]);
  }

  function paintSrc() {
    $('#ucnt').textContent = countText();
    $('#usrc').innerHTML = f.src
      .map(
        (p, i) =>
          '<div class="pi">' + ic('folder') + '<span class="p" title="' + esc(p) + '">\u200e' + esc(p) + '</span>' +
          '<button class="x" data-u="rm" data-i="' + i + '" title="Bỏ" aria-label="Bỏ">' + ic('x') + '</button></div>'
      )
      .join('');
    summary();
  }

  function measure() {
    f.meas = null;
    paintSrc();
    if (!f.src.length) return;
    const asked = f.src.slice();
    inv('measure', { paths: asked }).then(
      (r) => {
        if (S.form[kind] !== f || f.src.length !== asked.length || f.src.some((p, i) => p !== asked[i])) return;
        f.meas = r;
        if (S.view === kind) paintSrc();
      },
      () => {}
    );
  }

  function add(paths) {
    let n = 0;
    for (const p of paths || [])
      if (typeof p === 'string' && p && !f.src.includes(p)) {
        f.src.push(p);
        n++;
      }
    if (n) measure();
  }

  function summary() {
    const b = $('#ugo');
    if (!b) return;
    b.disabled = !!f.busy || !f.src.length || !destReady(f.dest);
    b.innerHTML = (f.busy ? '<span class="spin"></span>' : ic(K.icon)) + ' ' + esc(K.start);
    let s;
    if (!f.src.length) s = 'Chọn tệp hoặc thư mục để bắt đầu';
    else if (!destReady(f.dest)) s = 'Chọn nơi lưu';
    else s = (f.meas ? f.meas[0] + ' tệp · ' + fmtB(f.meas[1]) : f.src.length + ' mục') + ' → ' + destText(f.dest);
    $('#usum').textContent = s;
  }

  function fmtSelect() {
    const rar = !!S.rar;
    return (
      '<select data-u="fmt" aria-label="Định dạng"><option value="zip"' + (f.fmt === 'zip' ? ' selected' : '') + '>ZIP</option>' +
      '<option value="7z"' + (f.fmt === '7z' ? ' selected' : '') + '>7z (nhỏ hơn)</option>' +
      '<option value="rar"' + (f.fmt === 'rar' ? ' selected' : '') + (rar ? '' : ' disabled') + '>RAR' + (rar ? '' : ' (cần WinRAR)') + '</option></select>'
    );
  }
  const levelCtl = () =>
    '<label class="ck">Mức nén <input type="range" min="0" max="9" step="1" data-u="level" value="' + esc(f.level) +
    '" aria-label="Mức nén"><span id="ulv" class="mu sm">' + esc(lvName(f.level)) + '</span></label>';
  const nameCtl = (ph, wide) =>
    '<input type="text" data-u="name" value="' + esc(f.name) + '" placeholder="' + esc(ph) + '"' + (wide ? ' style="width:260px"' : '') + ' aria-label="Tên tệp nén">';
  function splitSelect() {
    const sizes = SPLIT_SIZES.includes(f.split_mb) ? SPLIT_SIZES : SPLIT_SIZES.concat([f.split_mb]).sort((a, b) => a - b);
    return (
      '<select data-u="split_mb" aria-label="Mỗi phần">' +
      sizes.map((s) => '<option value="' + s + '"' + (s === f.split_mb ? ' selected' : '') + '>' + esc(sizeText(s)) + '</option>').join('') +
      '</select>'
    );
  }
  const box = (key, on, text, disabled) =>
    '<label class="ck"><input type="checkbox" data-u="' + key + '"' + (on ? ' checked' : '') + (disabled ? ' disabled' : '') + '> ' + esc(text) + '</label>';

  function paintOpts() {
    let h = '';
    if (kind === 'up') {
      const on = f.pack && !isPhotos();
      h += '<div class="row">' + box('pack', on, 'Tự động nén trước khi tải', isPhotos()) + (on ? fmtSelect() + levelCtl() : '') + '</div>';
      if (isPhotos()) h += '<div class="note">' + ic('info') + '<span>Google Photos không nhận tệp nén nên tuỳ chọn nén đã tắt.</span></div>';
      if (on) h += '<div class="row"><span>Tên tệp nén</span>' + nameCtl('để trống = theo tên thư mục') + '</div>';
    } else if (kind === 'zipup') {
      h += '<div class="row"><span>Định dạng</span>' + fmtSelect() + levelCtl() + '</div>';
      h += '<div class="row"><span>Tên tệp nén</span>' + nameCtl('để trống = theo tên thư mục', true) + box('split', f.split, 'Chia nhỏ mỗi phần') + (f.split ? splitSelect() : '') + '</div>';
    } else {
      h += '<div class="row">' + box('raw', f.raw, 'Chỉ chia nhỏ, không nén lại') + '<span class="mu sm">(dùng cho tệp đã nén sẵn hoặc video lớn)</span></div>';
      if (!f.raw) h += '<div class="row"><span>Định dạng</span>' + fmtSelect() + levelCtl() + '</div>';
      h += '<div class="row"><span>Mỗi phần</span>' + splitSelect() + '<span>Tên</span>' + nameCtl('theo tên thư mục') + '</div>';
      h +=
        '<div class="note">' + ic('info') + '<span>' +
        (f.fmt === 'rar' && !f.raw ? 'RAR chia bằng chính WinRAR (.part1.rar, .part2.rar…).' : 'Các phần có đuôi .001, .002… Ghép lại bằng 7-Zip / WinRAR / Keka (mở phần .001).') +
        '</span></div>';
    }
    const c = S.cfg || {};
    h +=
      '<div class="row"><span>Số luồng</span><select data-u="threads" aria-label="Số luồng">' +
      [0, 4, 8, 16, 32]
        .map((n) => '<option value="' + n + '"' + (n === f.threads ? ' selected' : '') + '>' + esc(n === 0 ? 'Tự động' + (c.auto_threads === false ? ' (' + c.threads + ')' : '') : n + ' luồng') + '</option>')
        .join('') +
      '</select><span class="mu sm">Tự động: tăng luồng khi tốc độ còn tăng, giảm khi mạng nghẽn hoặc Google báo bận.</span></div>';
    if (isDrive()) {
      h +=
        '<div class="row"><span>Sau khi tải xong</span><select data-u="share" aria-label="Sau khi tải xong">' +
        SHARES.map(([v, t]) => '<option value="' + v + '"' + (v === f.share ? ' selected' : '') + '>' + esc(t) + '</option>').join('') +
        '</select>' + (f.share ? '<span class="mu sm">Link tự sao chép khi xong, xem ở mục Tác vụ</span>' : '') + '</div>';
      h += '<div class="row">' + box('skip_dup', !!c.skip_dup, 'Bỏ qua tệp đã có (trùng tên và dung lượng)') + box('keep_tree', !!c.keep_tree, 'Giữ cấu trúc thư mục con') + '</div>';
    }
    $('#uopt').innerHTML = h;
    summary();
  }

  destBox($('#udest'), f.dest, () => {
    paintOpts();
    summary();
  });

  view.onclick = async (e) => {
    if (!UP[S.view]) return;
    const b = e.target.closest('button[data-u]');
    if (!b) return;
    const a = b.dataset.u;
    if (a === 'pfolders' || a === 'pfiles') {
      try {
        const r = await inv('pick', a === 'pfolders' ? { kind: 'folders', title: 'Chọn thư mục cần tải lên' } : { kind: 'files', title: 'Chọn tệp cần tải lên' });
        if (S.form[kind] === f) add(r);
        if (S.view === kind) paintSrc();
      } catch (err) {
        fail(err);
      }
    } else if (a === 'rm') {
      f.src.splice(Number(b.dataset.i), 1);
      measure();
    }
  };
  view.onchange = async (e) => {
    if (!UP[S.view]) return;
    const c = e.target.closest('[data-u]');
    if (!c) return;
    const a = c.dataset.u;
    if (a === 'pack') {
      f.pack = c.checked;
      if (f.pack && f.fmt === 'rar' && !S.rar) f.fmt = 'zip';
    } else if (a === 'fmt') f.fmt = c.value;
    else if (a === 'split') f.split = c.checked;
    else if (a === 'raw') f.raw = c.checked;
    else if (a === 'split_mb') {
      f.split_mb = Number(c.value);
      return summary();
    } else if (a === 'threads') {
      f.threads = Number(c.value);
      return summary();
    } else if (a === 'share') f.share = c.value;
    else if (a === 'skip_dup' || a === 'keep_tree') {
      const cfg = Object.assign({}, S.cfg, { [a]: c.checked });
      try {
        S.cfg = (await inv('cfg_set', { cfg })) || cfg;
      } catch (err) {
        // The box shows the choice; the stored settings stay as they were.
      }
      return;
    } else return;
    paintOpts();
  };
  view.oninput = (e) => {
    if (!UP[S.view]) return;
    const c = e.target.closest('[data-u]');
    if (!c) return;
    if (c.dataset.u === 'level') {
      f.level = Number(c.value);
      $('#ulv').textContent = lvName(f.level);
    } else if (c.dataset.u === 'name') f.name = c.value;
    summary();
  };

  $('#ugo').onclick = async () => {
    // Disabled from the click to the reply (kept on the form, so leaving and reopening the view
    // does not bring the button back early): a second click never starts a second task.
    if (f.busy) return;
    let pack = null;
    if (kind === 'split') pack = { fmt: f.raw ? 'zip' : f.fmt, level: f.level, split_mb: f.split_mb, name: f.name, raw: f.raw };
    else if (kind === 'zipup') pack = { fmt: f.fmt, level: f.level, split_mb: f.split ? f.split_mb : 0, name: f.name, raw: false };
    else if (f.pack && !isPhotos()) pack = { fmt: f.fmt, level: f.level, split_mb: 0, name: f.name, raw: false };
    if (isPhotos() && f.dest.album === '+' && !String(f.dest.title).trim()) {
      toast('Hãy nhập tên album mới', true);
      return;
    }
    const rq = { paths: f.src.slice(), dest: destOf(f.dest), pack, share: isDrive() ? f.share : '' };
    f.busy = true;
    summary();
    try {
      const id = await inv('start_upload', { rq, kind, threads: f.threads });
      toast('Đã thêm tác vụ #' + id + '. Xem tiến độ ở mục Tác vụ.', false);
      f.src = [];
      f.meas = null;
      pollTasks();
    } catch (err) {
      fail(err);
    } finally {
      f.busy = false;
      if (S.view === kind) paintSrc();
    }
  };

  S.dropTo = (paths) => {
    if (S.form[kind] !== f) return;
    add(paths);
  };

  paintSrc();
  paintOpts();
  if (S.rar == null)
    inv('rar_found').then(
      (r) => {
        S.rar = r || '';
        if (S.view === kind) paintOpts();
      },
      () => {}
    );
}
