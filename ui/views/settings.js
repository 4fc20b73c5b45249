// ---- settings view --------------------------------------------------------------------------------

const SET_SELECTS = {
  s_thr: { key: 'threads', values: [4, 8, 16, 32] },
  s_max: { key: 'max_tasks', values: [1, 2, 3, 4, 6, 8] },
  s_chk: { key: 'chunk_mb', values: [8, 16, 32, 64, 128], label: (v) => v + ' MB' },
  s_fmt: { key: 'format', values: ['zip', '7z', 'rar'], label: (v) => ({ zip: 'ZIP', '7z': '7z', rar: 'RAR' })[v] || v },
  s_sp: { key: 'split_mb', values: [100, 250, 500, 1024, 2048, 4096], label: (v) => (v % 1024 === 0 ? v / 1024 + ' GB' : v + ' MB') },
};
const SET_TOGGLES = {
  s_auto: 'auto_threads',
  s_skip: 'skip_dup',
  s_tree: 'keep_tree',
  s_ac: 'auto_compress',
  s_ap: 'auto_pack_download',
  s_upd: 'check_update',
};

// A stored value the list lacks (a hand-edited cfg.json, an older version's choice) is offered
// too, so saving another control never replaces it with the first option.
function setSelect(id) {
  const d = SET_SELECTS[id];
  const cur = S.cfg[d.key];
  const values = d.values.slice();
  if (cur != null && !values.some((v) => String(v) === String(cur))) {
    values.push(cur);
    if (typeof cur === 'number') values.sort((a, b) => a - b);
  }
  const label = d.label || ((v) => String(v));
  return (
    '<select id="' + id + '">' +
    values
      .map((v) => '<option value="' + esc(v) + '"' + (String(v) === String(cur) ? ' selected' : '') + '>' + esc(label(v)) + '</option>')
      .join('') +
    '</select>'
  );
}

function setToggle(id) {
  return '<label class="tog"><input type="checkbox" id="' + id + '"' + (S.cfg[SET_TOGGLES[id]] !== false ? ' checked' : '') + '><span></span></label>';
}

function setRow(title, sub, control) {
  return '<div class="row"><div>' + esc(title) + (sub ? '<small>' + sub + '</small>' : '') + '</div><div class="row" style="margin:0">' + control + '</div></div>';
}

const lvText = (v) => (typeof lvName === 'function' ? lvName(v) : String(v));

function setView() {
  S.dropTo = null;
  const me = S.me || {};
  const c = S.cfg || {};
  const accs = Array.isArray(me.acc) ? me.acc : [];
  const accRows = accs.length
    ? accs
        .map(
          (a) =>
            '<div class="acc"><div class="g">G</div><div><div class="sm"><b class="cut" title="' + esc(a.em) + '">' + esc(a.em) + '</b></div><div class="row" style="gap:5px;margin:3px 0 0">' +
            (a.dr ? '<span class="tag ok">Drive</span>' : '') +
            (a.ph ? '<span class="tag ok">Photos</span>' : '') +
            (a.lim ? '<span class="tag">chỉ thư mục Marbeck tạo</span>' : '') +
            (a.off ? '<span class="tag">đang tắt</span>' : '') +
            (a.err ? '<span class="tag" style="color:var(--err)">' + esc(a.err) + '</span>' : '') +
            '</div></div></div>'
        )
        .join('')
    : '<p class="mu sm">Chưa có tài khoản Google nào.</p>';
  const lv = Number(c.level) || 0;

  $('#view').innerHTML =
    '<div id="setv"><div class="grid2"><div>' +
    '<div class="card"><h3>' + ic('shield') + 'Tài khoản Marbeck</h3>' +
    '<div class="acc"><div class="g" style="background:var(--grad);color:#fff">' + esc(initial(me)) + '</div><div><b class="cut" title="' + esc(me.name || '') + '">' +
    esc(me.name || '') + '</b><div class="sm mu cut" title="' + esc(me.email || '') + '">' + esc(me.email || '') + '</div></div>' +
    '<button id="lout" class="btn dan">' + ic('out') + ' Đăng xuất</button></div>' +
    '<p class="sm mu">Máy này đã được cấp quyền dùng Velantra. Bạn có thể gỡ quyền bất kỳ lúc nào trong Velantra trên web › Cài đặt.</p></div>' +
    '<div class="card"><h3>' + ic('drive') + 'Tài khoản Google<span style="flex:1"></span><button id="gre" class="btn ghost">' + ic('refresh') +
    ' Tải lại</button></h3>' + accRows +
    '<div class="row"><button id="gweb" class="btn">' + ic('open') + ' Kết nối / quản lý trên web</button></div>' +
    '<p class="sm mu">Velantra trên máy dùng chung các tài khoản Google đã kết nối trong Velantra trên web. Mật khẩu và mã làm mới của Google không lưu trên máy này.</p></div>' +
    '</div><div>' +
    '<div class="card set"><h3>' + ic('bolt') + 'Tốc độ</h3>' +
    setRow('Tự động chọn số luồng', 'Tăng khi tốc độ còn tăng, giảm khi nghẽn', setToggle('s_auto')) +
    setRow('Số luồng mỗi tác vụ', 'Dùng khi tắt tự động', setSelect('s_thr')) +
    setRow('Số tác vụ chạy cùng lúc', 'Các tác vụ khác xếp hàng chờ', setSelect('s_max')) +
    setRow('Khối tải tệp lớn', 'Lớn hơn = nhanh hơn với mạng ổn định', setSelect('s_chk')) +
    setRow('Bỏ qua tệp đã có', 'Trùng tên và dung lượng ở nơi lưu', setToggle('s_skip')) +
    setRow('Giữ cấu trúc thư mục con', '', setToggle('s_tree')) +
    '</div><div class="card set"><h3>' + ic('zip') + 'Nén</h3>' +
    setRow('Tự động nén khi tải lên', 'Bật sẵn ô “Tự động nén” ở mục Tải lên', setToggle('s_ac')) +
    setRow('Tự động nén khi tải xuống', 'Gom tệp nhỏ vào một tệp nén', setToggle('s_ap')) +
    setRow('Định dạng mặc định', '', setSelect('s_fmt')) +
    setRow('Mức nén', '0 = chỉ gói, 9 = nhỏ nhất',
      '<input id="s_lv" type="range" min="0" max="9" step="1" value="' + lv + '"><span id="s_lvt" class="sm" style="width:110px">' + esc(lvText(lv)) + '</span>') +
    setRow('Chia nhỏ mỗi phần', '', setSelect('s_sp')) +
    setRow('Gom tệp nhỏ hơn', 'Khi nén và tải xuống',
      '<input id="s_sm" type="number" min="1" max="2048" step="1" style="width:80px" value="' + esc(c.small_mb) + '"> MB') +
    '<div class="row"><div>WinRAR / rar<small id="s_rarst">đang tìm…</small></div><div class="row" style="margin:0">' +
    '<input id="s_rar" type="text" placeholder="tự tìm" style="width:160px" value="' + esc(c.rar_path || '') + '"></div></div>' +
    setRow('Thư mục tạm', 'Nơi tạo tệp nén trước khi tải lên',
      '<input id="s_tmp" type="text" readonly placeholder="mặc định của hệ thống" style="width:160px" value="' + esc(c.temp_dir || '') + '">' +
      '<button id="s_tmpk" class="btn ic" title="Chọn thư mục tạm">' + ic('folder') + '</button>') +
    '</div><div class="card set"><h3>' + ic('update') + 'Cập nhật</h3>' +
    '<div class="row"><div>Phiên bản ' + esc(S.ver) + '<small id="s_updst">' + updText() + '</small></div><div class="row" style="margin:0">' +
    '<button id="s_updck" class="btn">' + ic('refresh') + ' Kiểm tra ngay</button>' +
    (S.upd && S.upd.newer ? '<button id="s_updgo" class="btn pri">Cập nhật</button>' : '') + '</div></div>' +
    setRow('Tự kiểm tra bản mới', 'Khi mở app và mỗi 6 giờ, từ trang tải Marbeck', setToggle('s_upd')) +
    '</div></div></div>' +
    '<p class="sm mu" style="margin-top:12px">Velantra ' + esc(S.ver) + ' · máy chủ ' + esc(c.server || '') + '</p></div>';

  setRar();
  // Listeners live on the view's own element, so they go when another view is drawn.
  const view = $('#setv');
  view.onchange = (e) => {
    if (e.target.id && e.target.id.startsWith('s_')) setSave();
  };
  view.oninput = (e) => {
    if (e.target.id === 's_lv') $('#s_lvt').textContent = lvText(Number(e.target.value));
  };
  view.onclick = setClick;
}

// The record as the controls show it now; server and anything else pass through from S.cfg.
function setRead() {
  const cfg = Object.assign({}, S.cfg);
  for (const [id, key] of Object.entries(SET_TOGGLES)) cfg[key] = $('#' + id).checked;
  for (const [id, d] of Object.entries(SET_SELECTS)) {
    const v = $('#' + id).value;
    cfg[d.key] = typeof d.values[0] === 'number' ? Number(v) : v;
  }
  cfg.level = Number($('#s_lv').value);
  // A whole number of MB: the core refuses a fraction, and nothing below 1 means anything.
  const sm = Math.trunc(Number($('#s_sm').value));
  cfg.small_mb = Number.isFinite(sm) && sm > 0 ? sm : 20;
  cfg.rar_path = $('#s_rar').value.trim();
  cfg.temp_dir = $('#s_tmp').value;
  return cfg;
}

// One save at a time; a change made meanwhile is saved right after it, so the last choice is
// what stays stored.
let setPending = null;
let setSaving = false;

async function setSave() {
  setPending = setRead();
  if (setSaving) return;
  setSaving = true;
  try {
    while (setPending) {
      const cfg = setPending;
      setPending = null;
      try {
        S.cfg = await inv('cfg_set', { cfg });
        S.form = {};
        S.rar = null;
        setRar();
      } catch (e) {
        fail(e);
      }
    }
  } finally {
    setSaving = false;
  }
}

async function setRar() {
  const st0 = $('#s_rarst');
  if (st0) st0.textContent = 'đang tìm…';
  const paint = () => {
    const st = $('#s_rarst');
    if (st) st.textContent = S.rar ? 'Đã tìm thấy: ' + S.rar : 'Chưa tìm thấy — cài WinRAR để nén RAR';
  };
  try {
    const r = await inv('rar_found');
    S.rar = r || '';
  } catch (e) {
    S.rar = '';
  }
  paint();
}

async function setClick(e) {
  const b = e.target.closest('button');
  if (!b) return;
  if (b.id === 's_tmpk') {
    let paths = null;
    try {
      paths = await inv('pick', { kind: 'folder', title: 'Chọn thư mục tạm' });
    } catch (err) {
      return;
    }
    if (Array.isArray(paths) && paths.length && $('#s_tmp')) {
      $('#s_tmp').value = paths[0];
      setSave();
    }
  } else if (b.id === 's_updck') {
    $('#s_updst').innerHTML = '<span class="spin"></span> Đang kiểm tra…';
    await updCheck(true);
    if (S.view === 'set') setView();
  } else if (b.id === 's_updgo') {
    updRun();
  } else if (b.id === 'gweb') {
    const url = (S.me && S.me.web) || (S.cfg.server || '') + '/velantra';
    inv('open_url', { url }).catch(fail);
  } else if (b.id === 'gre') {
    await loadMe();
    if (S.view === 'set') setView();
    toast('Đã tải lại danh sách tài khoản');
  } else if (b.id === 'lout') {
    const busy = await tasksBusy();
    const yes = await confirmBox(
      'Đăng xuất?',
      busy ? 'Các tác vụ đang chạy sẽ bị dừng.' : 'Máy này sẽ không còn dùng được tài khoản Google của bạn cho tới khi đăng nhập lại.',
      'Đăng xuất'
    );
    if (!yes) return;
    try {
      await inv('logout');
    } catch (err) {
      // Signed out on this side all the same.
    }
    // The service may take long to hear of the sign-out, and the person may have signed in again
    // meanwhile: the core, not this late answer, says who is signed in. Asked locally: `me` would
    // ask the service, and forget a stored session it refuses.
    let signed = false;
    try {
      signed = !!(await inv('boot')).signed;
    } catch (err) {
      // Nothing to go on: the sign-out stands.
    }
    if (signed) {
      // Signed in again through the sign-in screen, which drew the application afresh.
      if ($('#app').hidden || !S.me) loadMe(true);
      return;
    }
    S.me = null;
    S.form = {};
    // A sign-in begun meanwhile (its code shown, polled) goes on.
    if (!$('#app').hidden) showLogin();
  }
}
