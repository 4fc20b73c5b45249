'use strict';
// The share dialog: link access, invitations, the copy restriction and the people with access of
// one item; and the sharing of the items an upload task made.

const LINKM = [
  ['', 'lock', 'Hạn chế', 'Chỉ những người được thêm mới mở được'],
  ['reader', 'globe', 'Ai có link đều xem được', 'Không cần đăng nhập đúng tài khoản'],
  ['commenter', 'globe', 'Ai có link đều nhận xét được', 'Xem và để lại nhận xét'],
  ['writer', 'globe', 'Ai có link đều chỉnh sửa được', 'Sửa, xoá, tải lên. Chỉ dùng với người tin tưởng'],
];

const ROLE = {
  reader: 'Người xem',
  commenter: 'Người nhận xét',
  writer: 'Người chỉnh sửa',
  owner: 'Chủ sở hữu',
  organizer: 'Người quản lý',
  fileOrganizer: 'Người sắp xếp',
};
const ROLES3 = ['reader', 'commenter', 'writer'];
const WAIT_HINT = 'Được gửi khi thay đổi trước đó của người này xong';

// Changes of one person's role on one item go to Drive one at a time, in the order chosen: while
// one is on its way the newest choice waits (replacing one that waited before it) and is sent when
// the first is answered, so an older request can never land after it. Kept for the program's run,
// not per opening: a dialog opened again still knows what is on its way.
// Key: account, item, permission → {sending: the role on its way ("" a removal), want: the
// choice waiting (undefined: none), items, after: the opening's, to open it again at the end}.
const sharePerms = new Map();
// Account, item → {n, info}: how many role changes were answered, and the newest answer, so that
// a reading of the item sent before that answer does not show what it replaced.
const shareSeen = new Map();
// The open dialog of one item: {k, id, st, paint, shown, ready: its first reading of the item
// is answered}.
let shareCur = null;

const sharePermKey = (k, id, pid) => k + '\n' + id + '\n' + pid;
const shareSeenOf = (k, id) => (shareSeen.get(k + '\n' + id) || { n: 0, info: null });

// What a person's row shows: the newest choice not yet answered, else what Drive holds.
function sharePermShown(k, id, p) {
  const q = sharePerms.get(sharePermKey(k, id, p.id));
  if (!q) return { role: p.role, waits: false };
  return q.want !== undefined ? { role: q.want, waits: true } : { role: q.sending, waits: false };
}

// A choice for a person: sent at once, or kept to follow the one on its way. True when it waits.
function sharePermChoose(k, items, after, pid, role) {
  const id = items[0].id;
  const key = sharePermKey(k, id, pid);
  const q = sharePerms.get(key);
  if (q) {
    // Choosing again what is on its way leaves nothing to send after it.
    q.want = role === q.sending ? undefined : role;
    q.items = items;
    q.after = after;
    return q.want !== undefined;
  }
  const run = { sending: role, want: undefined, items, after };
  sharePerms.set(key, run);
  sharePermRun(k, id, pid, key, run);
  return false;
}

async function sharePermRun(k, id, pid, key, q) {
  let info = null;
  let err = null;
  for (;;) {
    err = null;
    try {
      info = await inv('share_perm', { k, id, pid, role: q.sending });
      const seen = shareSeenOf(k, id);
      shareSeen.set(k + '\n' + id, { n: seen.n + 1, info });
    } catch (e) {
      err = e;
      // Signed out: what waits cannot go either.
      if (errMsg(e).startsWith('AUTH:')) q.want = undefined;
    }
    if (q.want === undefined) break;
    // What failed or was answered here was replaced by a newer choice: only that one is told.
    q.sending = q.want;
    q.want = undefined;
    const cur = shareCurOf(k, id);
    if (cur && cur.ready) {
      if (info) cur.st.info = info;
      cur.paint();
    }
  }
  sharePerms.delete(key);
  if (err) fail(err);
  else toast(q.sending ? 'Đã đổi quyền' : 'Đã gỡ quyền', false);
  const cur = shareCurOf(k, id);
  if (cur) {
    cur.st.changed = true;
    // Still reading the item: that reading takes this answer (see `fresh`).
    if (!cur.ready) return;
    // The newest answer Drive gave; a failed change shows the role held before it again.
    if (info) cur.st.info = info;
    cur.paint();
  } else if ($('#modal').hidden) shareBox(k, q.items, q.after, true);
}

function shareCurOf(k, id) {
  return shareCur && shareCur.k === k && shareCur.id === id && shareCur.shown() ? shareCur : null;
}

// `after` runs when the dialog is closed by its button, and when it is closed by Escape or beside
// it after it may have changed something (`changed`: a dialog opened again after a change made in
// its earlier opening).
function shareBox(k, items, after, changed) {
  const one = items.length === 1;
  // `restrictSet`: the box was changed in this opening. Only then is the restriction sent, so
  // that a stored restriction the dialog never showed (several items, a failed read) is kept.
  const st = { link: 'reader', restrict: false, restrictSet: false, info: null, role: 'reader', notify: true, links: null,
    changed: !!changed };
  const card = modal(
    '<h3 class="row">' + ic('share') + '<span>' +
      esc(one ? 'Chia sẻ “' + items[0].name + '”' : 'Chia sẻ ' + items.length + ' mục') +
      '</span></h3><div id="shb"><span class="spin"></span></div>',
    true
  );
  const shown = () => card.isConnected;
  const body = () => $('#shb', card);
  // A reading of the item answered after a role change's answer that it did not see shows that
  // answer instead (it may hold the role as it was before the change).
  const fresh = (seen, info) => {
    const now = shareSeenOf(k, items[0].id);
    return now.n !== seen && now.info ? now.info : info;
  };
  // Closed without its button, what it changed still shows behind it; when it changed nothing the
  // page behind stays as it was, with the focus on what opened the dialog.
  card._dismiss = () => {
    closeModal();
    if (after && st.changed) after(st.links);
  };

  const paint = () => {
    if (!shown()) return;
    const emails = $('#shem', card) ? $('#shem', card).value : '';
    // The typed message lives as long as its field: only switching notification off drops it.
    const msg = st.notify && $('#shmsg', card) ? $('#shmsg', card).value : '';
    // The control in use is drawn anew; the new one of the same name gets the focus back.
    const had = document.activeElement;
    const again = !had || !card.contains(had) ? ''
      : had.id ? '#' + had.id
      : had.dataset.pid ? '[data-pid="' + CSS.escape(had.dataset.pid) + '"]'
      : had.name === 'lm' ? 'input[name="lm"]:checked' : '';
    const info = st.info;
    let h = '';
    if (info && info.can_share === false)
      h += '<div class="note">' + ic('alert') + '<span>Tài khoản này không có quyền chia sẻ mục này.</span></div>';
    h += '<div class="fld"><span>Quyền truy cập chung</span><div class="lmode">';
    for (const [v, icon, title, hint] of LINKM)
      h += '<label' + (st.link === v ? ' class="on"' : '') + '><input type="radio" name="lm" value="' + v + '"' +
        (st.link === v ? ' checked' : '') + '>' + ic(icon) + '<div><b>' + esc(title) + '</b><small>' + esc(hint) + '</small></div></label>';
    h += '</div></div>';
    h += '<div class="fld"><span>Thêm người (email, cách nhau bởi dấu phẩy)</span><div class="row">' +
      '<input id="shem" type="text" autocomplete="off" placeholder="vd: an@gmail.com, binh@congty.vn" value="' + esc(emails) + '" style="flex:1">' +
      '<select id="shro">' + ROLES3.map((r) => '<option value="' + r + '"' + (st.role === r ? ' selected' : '') + '>' + esc(ROLE[r]) + '</option>').join('') +
      '</select></div>' +
      '<label class="ck"><input id="shnt" type="checkbox"' + (st.notify ? ' checked' : '') + '> Gửi email báo cho người được thêm</label>' +
      (st.notify ? '<textarea id="shmsg" rows="2" placeholder="Lời nhắn kèm email (không bắt buộc)"></textarea>' : '') + '</div>';
    h += '<label class="ck"><input id="shrs" type="checkbox"' + (st.restrict ? ' checked' : '') +
      '> Người xem và người nhận xét không được tải xuống, in, sao chép</label>';
    if (one && info && Array.isArray(info.perms) && info.perms.length) {
      h += '<div class="fld"><span>Những người có quyền</span><div class="perms">';
      for (const p of info.perms) {
        if (p.type === 'anyone') continue;
        const name = p.displayName || p.emailAddress || p.domain || '';
        const badge = ([...String(p.displayName || p.emailAddress || p.domain || '?')][0] || '?').toUpperCase();
        const sub = p.type === 'domain' ? 'Mọi người trong ' + (p.domain || '') : p.emailAddress || '';
        let right;
        if (p.role === 'owner') right = '<span class="mu">Chủ sở hữu</span>';
        else {
          const { role, waits } = sharePermShown(k, items[0].id, p);
          right = (waits ? '<span class="tag pw" title="' + esc(WAIT_HINT) + '">' + ic('clock') + 'Chờ gửi</span>' : '') +
            '<select data-pid="' + esc(p.id) + '" data-role="' + esc(role) + '"' +
            (waits ? ' class="wait" title="' + esc(WAIT_HINT) + '"' : '') + '>' +
            (ROLES3.includes(p.role) ? '' : '<option value="' + esc(p.role) + '"' + (role === p.role ? ' selected' : '') + ' disabled>' +
              esc(ROLE[p.role] || p.role) + '</option>') +
            ROLES3.map((r) => '<option value="' + r + '"' + (role === r ? ' selected' : '') + '>' + esc(ROLE[r]) + '</option>').join('') +
            '<option value=""' + (role === '' ? ' selected' : '') + '>Gỡ quyền</option></select>';
        }
        h += '<div class="pr"><div class="av">' + esc(badge) + '</div><div style="flex:1;min-width:0"><b>' + esc(name) +
          '</b><div class="sm mu">' + esc(sub) + '</div></div>' + right + '</div>';
      }
      h += '</div></div>';
    }
    if (st.links) {
      h += '<div class="fld"><span>Link chia sẻ</span><textarea id="shl" class="mono sel-text" readonly rows="' +
        Math.min(6, Math.max(1, st.links.length)) + '">' + esc(st.links.join('\n')) + '</textarea></div>';
      h += '<div class="acts"><button class="btn" data-a="cp">' + ic('link') + ' Sao chép link</button><button class="btn pri" data-a="0">Xong</button></div>';
    } else
      h += '<div class="acts"><button class="btn" data-a="0">Huỷ</button><button class="btn pri" data-a="1"' +
        (info && info.can_share === false ? ' disabled' : '') + '>' + ic('link') + ' Lưu và sao chép link</button></div>';
    body().innerHTML = h;
    // One row per link is not enough when a link wraps: rows are added while the text overflows.
    const lb = $('#shl', card);
    for (let r = lb ? lb.rows : 6; r < 6 && lb.scrollHeight > lb.clientHeight; r++) lb.rows = r + 1;
    if ($('#shmsg', card)) $('#shmsg', card).value = msg;
    // The dialog opens before its controls are drawn: until then the focus has stayed behind it.
    const back = again && $(again, card);
    if (back) back.focus();
    else if (!card.contains(document.activeElement) || document.activeElement === card) {
      // Typing starts in the address field; the link access is one Shift+Tab before it.
      const first = $('#shem', card);
      if (first) first.focus();
      else modalFocus(card);
    }
  };

  const save = async (btn) => {
    const emails = String($('#shem', card).value).split(/[,;\s]+/).filter((x) => x);
    const msgBox = $('#shmsg', card);
    btn.disabled = true;
    btn.innerHTML = '<span class="spin"></span> Đang lưu…';
    const rq = {
      link: st.link,
      emails,
      role: st.role,
      notify: st.notify,
      msg: st.notify && msgBox ? msgBox.value : '',
      restrict: st.restrictSet ? st.restrict : null,
    };
    let res;
    // A failure may come after some items were changed; a dialog closed meanwhile has told the
    // page behind before this answer, so that page is told again.
    st.changed = true;
    try {
      // After a save of the same items still on its way (a dialog closed while saving and opened
      // again), never beside it.
      const ids = items.map((x) => x.id);
      res = await inOrder(ids.map((id) => 'share\n' + k + '\n' + id), () => inv('share_set', { k, ids, rq }));
    } catch (e) {
      fail(e);
      if (shown()) {
        btn.disabled = false;
        btn.innerHTML = ic('link') + ' Lưu và sao chép link';
      } else if (after) after(st.links);
      return;
    }
    if (!shown()) {
      if (after) after(st.links);
      return;
    }
    res = Array.isArray(res) ? res : [];
    const good = res.filter((r) => r.link);
    const nameOf = (id) => (items.find((x) => x.id === id) || {}).name || '';
    st.links = good.map((r) => (one ? r.link : nameOf(r.id) + ': ' + r.link));
    const copied = good.length ? await copyText(good.map((r) => r.link).join('\n')) : false;
    toast(
      (st.link ? 'Đã bật link chia sẻ' : 'Đã đặt chế độ hạn chế') +
        (emails.length ? ', đã thêm ' + emails.length + ' người' : '') +
        (copied ? '. Link đã được sao chép.' : '.'),
      false
    );
    const bad = res.filter((r) => r.err);
    if (bad.length) toast(bad.length + ' mục không chia sẻ được: ' + bad[0].err, true);
    if (one) {
      try {
        const seen = shareSeenOf(k, items[0].id).n;
        st.info = fresh(seen, await inv('share_info', { k, id: items[0].id }));
      } catch (e) {
        // The list of people keeps what it showed.
      }
    }
    paint();
  };

  const perm = async (sel) => {
    const pid = sel.dataset.pid;
    const role = sel.value;
    if (role === '') {
      if (!(await confirmBox('Gỡ quyền?', 'Người này sẽ không mở được mục này nữa.', 'Gỡ quyền'))) {
        // "Huỷ", Escape or a click beside the question: the dialog again. A box that took the
        // question's place keeps it.
        if ($('#modal').hidden) shareBox(k, items, after, st.changed);
        return;
      }
    }
    st.changed = true;
    // Sent at once, and answered by repainting whichever opening of this item is shown then (or
    // opening it again); or kept, marked, to follow the change still on its way.
    if (!sharePermChoose(k, items, after, pid, role)) return;
    if (shown()) paint();
    else if ($('#modal').hidden) shareBox(k, items, after, true);
  };

  // A person's role list: the role last chosen is `data-role` (what Drive holds, or the change on
  // its way or waiting its turn). Keys that step through the closed list would make the engine pick
  // each role passed and send it; the page steps the list itself instead, and the role reached only
  // shows, marked, until Enter. Leaving the list or Escape puts the held role back.
  const unpend = (sel) => {
    sel.value = sel.dataset.role;
    sel.classList.remove('pend');
  };
  let typed = '', typedAt = 0;
  const stepTo = (sel, e) => {
    const opts = [...sel.options];
    const ok = (i) => i >= 0 && i < opts.length && !opts[i].disabled;
    const at = sel.selectedIndex;
    const walk = (from, dir, n) => {
      let got = -1;
      for (let i = from + dir; i >= 0 && i < opts.length && n > 0; i += dir)
        if (ok(i)) {
          got = i;
          n--;
        }
      return got;
    };
    switch (e.key) {
      case 'ArrowDown':
      case 'ArrowRight':
        return walk(at, 1, 1);
      case 'ArrowUp':
      case 'ArrowLeft':
        return walk(at, -1, 1);
      case 'PageDown':
        return walk(at, 1, 3);
      case 'PageUp':
        return walk(at, -1, 3);
      case 'Home':
        return walk(-1, 1, 1);
      case 'End':
        return walk(opts.length, -1, 1);
    }
    // Type-ahead as the engine has it: letters typed within a second make one prefix; one letter
    // typed again goes on to the next role that begins with it (all three begin with "Người").
    const now = Date.now();
    typed = (now - typedAt > 1000 ? '' : typed) + e.key.normalize('NFC').toLocaleLowerCase('vi');
    typedAt = now;
    const same = [...typed].every((c) => c === typed[0]);
    const want = same ? typed[0] : typed;
    const label = (i) => opts[i].textContent.trim().normalize('NFC').toLocaleLowerCase('vi');
    for (let n = same ? 1 : 0; n <= opts.length; n++) {
      const i = (at + n) % opts.length;
      if (ok(i) && label(i).startsWith(want)) return i;
    }
    return -1;
  };
  card.addEventListener('keydown', (e) => {
    const sel = e.target;
    if (!(sel instanceof HTMLSelectElement) || !sel.dataset.pid) return;
    // Space and Alt+Down open the list's popup, where a choice applies at once.
    if (e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
    const pending = sel.classList.contains('pend');
    if (e.key === 'Enter') {
      if (!pending) return;
      // The key is spent here: no key press follows, so neither the engine nor the button that a
      // question about a removal puts in front gets it.
      e.preventDefault();
      e.stopPropagation();
      sel.classList.remove('pend');
      sel.dataset.role = sel.value;
      perm(sel);
      return;
    }
    if (e.key === 'Escape') {
      if (!pending) return;
      // The first Escape takes back the role reached; the next one closes the dialog.
      e.preventDefault();
      e.stopPropagation();
      unpend(sel);
      return;
    }
    const stepping = ['ArrowDown', 'ArrowUp', 'ArrowLeft', 'ArrowRight', 'PageDown', 'PageUp', 'Home', 'End'].includes(e.key);
    if (!stepping && (e.key === ' ' || [...e.key].length !== 1)) return;
    e.preventDefault();
    const i = stepTo(sel, e);
    if (i < 0) return;
    sel.selectedIndex = i;
    sel.classList.toggle('pend', sel.value !== sel.dataset.role);
  });
  card.addEventListener('focusout', (e) => {
    const sel = e.target;
    if (sel instanceof HTMLSelectElement && sel.classList.contains('pend')) unpend(sel);
  });

  card.addEventListener('change', (e) => {
    const t = e.target;
    if (t.name === 'lm') {
      st.link = t.value;
      for (const l of $$('.lmode label', card)) l.classList.toggle('on', $('input', l) === t);
    } else if (t.id === 'shro') st.role = t.value;
    else if (t.id === 'shrs') {
      st.restrict = t.checked;
      st.restrictSet = true;
    } else if (t.id === 'shnt') {
      st.notify = t.checked;
      paint();
    } else if (t.dataset && t.dataset.pid) {
      // The engine reports the role the page showed, though nobody chose it, as the focus leaves
      // the list: that role is put back, not sent.
      // So does the window losing the focus (another program, a keyring prompt), while the list
      // still holds the page's focus.
      if (t.classList.contains('pend') && (document.activeElement !== t || !document.hasFocus())) {
        unpend(t);
        return;
      }
      t.classList.remove('pend');
      if (t.value === t.dataset.role) return;
      t.dataset.role = t.value;
      perm(t);
    }
  });
  // A radio that an arrow key reaches is not marked as reached by keyboard: the group keeps that
  // mark itself, until the pointer is used.
  card.addEventListener('keydown', (e) => {
    if (e.target.name === 'lm') e.target.closest('.lmode').classList.add('keys');
  });
  card.addEventListener('pointerdown', () => {
    for (const g of $$('.lmode', card)) g.classList.remove('keys');
  });
  card.addEventListener('click', async (e) => {
    const b = e.target.closest('[data-a]');
    if (!b || b.disabled) return;
    if (b.dataset.a === '1') save(b);
    else if (b.dataset.a === 'cp') {
      if (await copyText((st.links || []).join('\n'))) toast('Đã sao chép link', false);
      else toast('Không sao chép được', true);
    } else if (b.dataset.a === '0') {
      closeModal();
      if (after) after(st.links);
    }
  });

  if (!one) {
    paint();
    return;
  }
  const cur = (shareCur = { k, id: items[0].id, st, paint, shown, ready: false });
  const seen = shareSeenOf(k, items[0].id).n;
  inv('share_info', { k, id: items[0].id })
    .then((read) => {
      const info = fresh(seen, read);
      st.info = info;
      st.link = info.anyone || '';
      st.restrict = !!info.restrict;
      const perms = Array.isArray(info.perms) ? info.perms : [];
      if (!info.anyone && perms.every((p) => p.type === 'anyone' || p.role === 'owner')) st.link = 'reader';
    })
    .catch((e) => {
      fail(e);
      // A role change answered meanwhile still gives the list of people.
      st.info = fresh(seen, null);
    })
    .then(() => {
      cur.ready = true;
      paint();
    });
}

async function taskShare(id, copyOnly) {
  let made;
  try {
    made = await inv('task_made', { id });
  } catch (e) {
    fail(e);
    return;
  }
  made = Array.isArray(made) ? made : [];
  if (!made.length) {
    toast('Tác vụ này chưa tạo mục nào trên Google Drive', true);
    return;
  }
  if (copyOnly && made.every((m) => m.link)) {
    const text = made.length === 1 ? made[0].link : made.map((m) => m.name + ': ' + m.link).join('\n');
    if (await copyText(text)) toast('Đã sao chép link', false);
    else toast('Không sao chép được', true);
    return;
  }
  if (made.length > 200) {
    toast('Có ' + made.length + ' mục, quá nhiều để chia sẻ từng mục. Hãy chia sẻ thư mục chứa chúng trong Quản lý tệp.', true);
    return;
  }
  shareBox(made[0].k, made.map((m) => ({ id: m.id, name: m.name, dir: !!m.dir })));
}
