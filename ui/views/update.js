// ---- update: the check, the side-bar notice and the installation box -----------------------------

let updUn = null;

// The settings view's status line (markup: every text from the manifest escaped).
function updText() {
  const u = S.upd;
  if (!u) return 'Chưa kiểm tra';
  if (u.newer) return 'Có bản mới <b>' + esc(u.v) + '</b>' + (u.date ? ' (' + esc(u.date) + ')' : '');
  return 'Đang dùng bản mới nhất';
}

function updPaint() {
  const box = $('#upd');
  if (!box) return;
  const u = S.upd;
  if (!u || !u.newer) {
    box.hidden = true;
    box.innerHTML = '';
    return;
  }
  box.innerHTML =
    '<div class="row" style="margin:0;gap:8px">' + ic('update') + '<div><b>Có bản mới ' + esc(u.v) +
    '</b><div class="sm">Bạn đang dùng ' + esc(u.cur) + '</div></div></div>' +
    '<button id="updgo" class="btn pri">Cập nhật ngay</button>';
  box.hidden = false;
  $('#updgo').onclick = updRun;
}

async function updCheck(manual) {
  try {
    S.upd = await inv('upd_check');
    updPaint();
    if (manual)
      toast(S.upd.newer ? 'Có bản mới ' + S.upd.v + '. Bấm Cập nhật để cài.' : 'Bạn đang dùng bản mới nhất (' + S.upd.cur + ').');
  } catch (e) {
    // Automatic checks stay quiet and keep the last good answer.
    if (manual) toast('Chưa kiểm tra được bản mới: ' + errMsg(e), true);
  }
  const st = $('#s_updst');
  if (st) st.innerHTML = updText();
}

// Whether a task is queued, running or paused, asked afresh: S.tasks is stale while the task
// poll is idle.
async function tasksBusy() {
  let list = S.tasks || [];
  try {
    list = await inv('tasks');
  } catch (e) {
    // The last known list will do.
  }
  return (list || []).some((t) => t.st === 'queued' || t.st === 'running' || t.st === 'paused');
}

function updProg(p) {
  const bar = $('#upb');
  const line = $('#upt');
  if (!bar || !line || !Array.isArray(p)) return;
  if (p[0] === 'install') {
    bar.style.width = '100%';
    line.textContent = 'Đã kiểm tra bộ cài. Đang cài đặt, Velantra sẽ tự mở lại…';
    return;
  }
  const got = Number(p[0]) || 0;
  const total = Number(p[1]) || 0;
  bar.style.width = (total > 0 ? (got / total) * 100 : 0).toFixed(1) + '%';
  line.textContent = 'Đang tải bộ cài ' + fmtB(got) + (total > 0 ? ' / ' + fmtB(total) : '');
}

async function updRun() {
  const u = S.upd;
  if (!u) return;
  const busy = await tasksBusy();
  const message =
    (u.notes ? u.notes + '\n\n' : '') + 'Velantra sẽ tải bản mới' + (u.size > 0 ? ' (' + fmtB(u.size) + ')' : '') +
    ', tự cài rồi mở lại.' + (busy ? ' Các tác vụ đang chạy sẽ dừng (tệp đã xong vẫn giữ).' : '');
  if (!(await confirmBox('Cập nhật Velantra ' + u.v + '?', message, 'Tải và cài đặt'))) return;

  const card = modal(
    '<h3>' + ic('update') + 'Đang cập nhật lên ' + esc(u.v) + '</h3><div class="bar"><i id="upb" style="width:0"></i></div>' +
      '<div id="upt" class="mu sm">Đang tải bộ cài…</div><div id="upa" class="acts" hidden></div>'
  );
  if (T && T.event && !updUn) updUn = await T.event.listen('upd-prog', (e) => updProg(e && e.payload));
  try {
    await inv('upd_install');
  } catch (e) {
    const line = $('#upt', card);
    const acts = $('#upa', card);
    if (!line || !acts) return;
    line.textContent = 'Chưa cập nhật được: ' + errMsg(e);
    acts.innerHTML =
      '<button class="btn" data-a="pg">' + ic('open') + ' Mở trang tải</button><button class="btn pri" data-a="0">Đóng</button>';
    acts.hidden = false;
    modalFocus(card);
    acts.onclick = (ev) => {
      const b = ev.target.closest('[data-a]');
      if (!b) return;
      if (b.dataset.a === 'pg') inv('open_url', { url: u.page }).catch(fail);
      closeModal();
    };
  }
}

// Every six hours while someone is signed in and the setting allows it.
setInterval(() => {
  if (S.cfg.check_update !== false && S.me) updCheck();
}, 6 * 3600 * 1000);
