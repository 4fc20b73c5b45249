'use strict';
// The page: every screen is drawn here from the core's replies. Nothing is kept in browser
// storage; a reload starts afresh.
const T = window.__VELANTRA__;

// fin: ids of tasks seen finished; ready: a first poll has answered; fmWait: ids of uploads that
// the Drive manager started and reloads after.
const S = {
  cfg: {}, me: null, ver: '', os: '', view: 'up', rar: null, vols: null, form: {}, tasks: [],
  fin: null, ready: false, fmWait: new Set(),
};

// ---- utilities ----------------------------------------------------------------------------------

const inv = (cmd, args) => T.core.invoke(cmd, args || {});

// Writes that touch one thing (a Drive item, its sharing) go out in the order the person made them:
// one made while an earlier one of the same thing is still on its way is sent after it, so the
// older can never land last and undo the newer. Key → the end of the last write of it.
const writeTails = new Map();
function inOrder(keys, send) {
  const before = keys.map((key) => writeTails.get(key)).filter(Boolean);
  const run = Promise.all(before).then(send);
  const end = run.then(() => {}, () => {});
  for (const key of keys) writeTails.set(key, end);
  end.then(() => {
    for (const key of keys) if (writeTails.get(key) === end) writeTails.delete(key);
  });
  return run;
}
const $ = (sel, root) => (root || document).querySelector(sel);
const $$ = (sel, root) => [...(root || document).querySelectorAll(sel)];

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
// Every text from the core, the user or the disk passes through here before it enters markup.
const esc = (v) => (v == null ? '' : String(v)).replace(/[&<>"']/g, (c) => ESC[c]);

function fmtB(b) {
  let v = Number(b) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const num = i === 0 ? String(v) : v < 10 ? v.toFixed(2) : v.toFixed(1);
  return num + ' ' + units[i];
}

function fmtT(sec) {
  const s = Math.max(0, Math.round(Number(sec) || 0));
  if (s < 60) return s + ' giây';
  if (s < 3600) return Math.floor(s / 60) + ' phút ' + (s % 60) + ' giây';
  return Math.floor(s / 3600) + ' giờ ' + Math.floor((s % 3600) / 60) + ' phút';
}

function ago(t) {
  if (!t) return 'chưa chạy';
  const age = Date.now() / 1000 - Number(t);
  if (age < 60) return 'vừa xong';
  if (age < 3600) return Math.floor(age / 60) + ' phút trước';
  if (age < 86400) return Math.floor(age / 3600) + ' giờ trước';
  return new Date(Number(t) * 1000).toLocaleString('vi-VN');
}

function base(p) {
  const parts = String(p == null ? '' : p).split(/[\\/]/).filter((x) => x !== '');
  return parts.length ? parts[parts.length - 1] : String(p == null ? '' : p);
}

function accs(need) {
  if (!S.me || !Array.isArray(S.me.acc)) return [];
  return S.me.acc.filter((a) => !a.off && (!need || a[need]));
}

const accLabel = (a) => a.em + (a.lnk ? ' (tài khoản đăng nhập Marbeck)' : '');

const errMsg = (e) => (e && e.message != null ? String(e.message) : String(e));

// kind: true for a failure, 'warn' for a task that finished with failures, else a plain notice.
// A toast holds no control: clicks pass through it to the page (see .toast).
function toast(message, kind) {
  const d = document.createElement('div');
  const cls = kind === 'warn' ? 'warn' : kind ? 'err' : 'ok';
  d.className = cls;
  // A long text shows its first four lines; the whole of it is the title.
  d.innerHTML = ic(cls === 'ok' ? 'check' : 'alert') + '<span title="' + esc(message) + '">' + esc(message) + '</span>';
  const stack = $('#toast');
  stack.appendChild(d);
  // More toasts than the window holds: the stack scrolls to the newest.
  stack.scrollTop = stack.scrollHeight;
  setTimeout(() => d.remove(), cls === 'ok' ? 3500 : 7000);
}

function fail(e) {
  const m = errMsg(e);
  if (m.startsWith('AUTH:')) {
    toast(m.slice(5), true);
    showLogin();
    return;
  }
  toast(m, true);
}

// The element that had the focus before a box opened gets it back when the box closes.
let modalReturn = null;

// While a box is open the page behind it takes neither the focus nor clicks nor keys.
function modalInert(on) {
  for (const id of ['app', 'login']) {
    const e = document.getElementById(id);
    if (e) e.inert = on;
  }
}

// A box leaves the page in every way (closed, replaced by another): its `_gone` hears of it once,
// so that a question closed without an answer still answers.
function modalGone(card) {
  card.remove();
  const f = card._gone;
  card._gone = null;
  if (typeof f === 'function') f();
}

// A box opens in place of the one shown, unless that one is kept (`keep`: an editor that asks for
// a new folder through its picker): a kept box waits hidden below and is shown again, with its
// focus, when the box above it closes.
function modal(html, wide, keep) {
  const m = $('#modal');
  if (m.hidden) modalReturn = document.activeElement;
  for (const c of [...m.children]) {
    if (!c.dataset.keep) modalGone(c);
    else if (!c.hidden) {
      c.hidden = true;
      c._focus = document.activeElement;
    }
  }
  m.insertAdjacentHTML(
    'beforeend',
    '<div class="card' + (wide ? ' wide' : '') + '" role="dialog" aria-modal="true" tabindex="-1"' + (keep ? ' data-keep="1"' : '') + '>' +
      html + '</div>'
  );
  m.hidden = false;
  modalInert(true);
  const card = m.lastElementChild;
  modalFocus(card);
  return card;
}

// A group of radios is one Tab stop, as the browser makes it: its chosen radio, else its first.
function radioStop(c) {
  if (c.type !== 'radio' || !c.name) return true;
  const group = $$('input[type=radio]', c.form || document).filter((r) => r.name === c.name && !r.disabled);
  const on = group.find((r) => r.checked);
  return on ? on === c : group[0] === c;
}

// The controls of a box a person can reach with Tab, in order.
const modalStops = (card) =>
  $$('input, select, textarea, button, a[href], [tabindex]', card).filter(
    (c) => !c.disabled && c.tabIndex >= 0 && !(c.type === 'radio' && c.hidden) && c.getClientRects().length && radioStop(c)
  );

// Gives the box the focus: its first control a person can reach (hidden and disabled ones are
// passed over), else the box itself, so that no key reaches the page behind it. A box that draws
// its controls later calls it again once they are there.
function modalFocus(card) {
  const first = $$('input, select, textarea, button', card).find((c) => !c.disabled && c.getClientRects().length && radioStop(c));
  (first || card).focus();
}

// Closes the box on top; a kept box below it comes back.
function closeModal() {
  const m = $('#modal');
  if (m.lastElementChild) modalGone(m.lastElementChild);
  const under = m.lastElementChild;
  if (under) {
    under.hidden = false;
    if (under._focus && under._focus.isConnected) under._focus.focus();
    else modalFocus(under);
    return;
  }
  m.hidden = true;
  m.innerHTML = '';
  modalInert(false);
  const back = modalReturn;
  modalReturn = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

// Escape or a press beside a box closes it as its own closing button would, where it has one
// (`_dismiss`: what that button does after closing must not be skipped), else just closes it.
function dismissModal() {
  const card = $('#modal').lastElementChild;
  if (card && typeof card._dismiss === 'function') card._dismiss();
  else closeModal();
}

function boxButtons(okText) {
  return (
    '<div class="acts"><button class="btn" data-a="0">Huỷ</button><button class="btn pri" data-a="1">' +
    esc(okText || 'Đồng ý') +
    '</button></div>'
  );
}

// Answers true for "Đồng ý" (or okText) only: "Huỷ", Escape, a click beside the box, or another
// box taking its place all answer false.
function confirmBox(title, message, okText) {
  return new Promise((resolve) => {
    const card = modal('<h3>' + esc(title) + '</h3><p class="mu">' + esc(message) + '</p>' + boxButtons(okText));
    card._gone = () => resolve(false);
    $('.acts', card).onclick = (e) => {
      const b = e.target.closest('[data-a]');
      if (!b) return;
      card._gone = null;
      closeModal();
      resolve(b.dataset.a === '1');
    };
  });
}

// Answers the trimmed text, or null when the box closes in any other way than by "Đồng ý" or Enter.
function promptBox(title, label, value) {
  return new Promise((resolve) => {
    const card = modal(
      '<h3>' + esc(title) + '</h3><label class="fld"><span>' + esc(label) + '</span><input id="pv" type="text" value="' +
        esc(value) + '"></label>' + boxButtons()
    );
    card._gone = () => resolve(null);
    const input = $('#pv', card);
    const done = (v) => {
      card._gone = null;
      closeModal();
      resolve(v);
    };
    input.onkeydown = (e) => {
      if (e.key !== 'Enter' && e.key !== 'Escape') return;
      // The focus goes back to the button that opened the box before the key's own action runs,
      // which would press that button and open the box again.
      e.preventDefault();
      e.stopPropagation();
      done(e.key === 'Enter' ? input.value.trim() : null);
    };
    $('.acts', card).onclick = (e) => {
      const b = e.target.closest('[data-a]');
      if (b) done(b.dataset.a === '1' ? input.value.trim() : null);
    };
    input.focus();
    input.select();
  });
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch (e) {
    // Falls through to the document's copy command.
  }
  try {
    const ta = document.createElement('textarea');
    ta.value = String(text);
    ta.style.cssText = 'position:fixed;top:0;left:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    ta.remove();
    return !!ok;
  } catch (e) {
    return false;
  }
}

// ---- icons: line drawings on a 24 x 24 grid --------------------------------------------------------

const P = {
  up: '<path d="M12 16V4"/><path d="m6 10 6-6 6 6"/><path d="M4 20h16"/>',
  zip: '<rect x="5" y="3" width="14" height="18" rx="2"/><path d="M12 3v2m0 2v2m0 2v2"/><rect x="10.5" y="13" width="3" height="4" rx="1"/>',
  split: '<rect x="3" y="4" width="7" height="16" rx="1.5"/><rect x="14" y="4" width="7" height="16" rx="1.5"/><path d="M6.5 9h0m11 0h0"/>',
  down: '<path d="M12 4v12"/><path d="m6 10 6 6 6-6"/><path d="M4 20h16"/>',
  sync: '<path d="M20 11a8 8 0 0 0-14.3-4.9L4 8"/><path d="M4 4v4h4"/><path d="M4 13a8 8 0 0 0 14.3 4.9L20 16"/><path d="M20 20v-4h-4"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3m0 14v3M2 12h3m14 0h3M4.9 4.9l2.1 2.1m9.9 9.9 2.1 2.1M4.9 19.1 7 17m9.9-9.9 2.1-2.1"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  drive: '<path d="M8.5 4h7l5.5 9.5-3.5 6h-11L3 13.5z"/><path d="M8.5 4 15 15.5M15.5 4 9 15.5M3 13.5h18"/>',
  photo: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
  nas: '<rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M7 7.5h0m0 9h0M11 7.5h6m-6 9h6"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  play: '<path d="M7 4.5v15l12-7.5z"/>',
  pause: '<path d="M8 5v14M16 5v14"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="2"/>',
  open: '<path d="M14 4h6v6"/><path d="M20 4 11 13"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7"/>',
  alert: '<path d="M12 3 2 20h20z"/><path d="M12 10v4.5m0 3h0"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="m13.5 6.5 4 4"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/><path d="M10 11v6m4-6v6"/>',
  back: '<path d="M19 12H5"/><path d="m11 6-6 6 6 6"/>',
  out: '<path d="M15 4h3a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3"/><path d="M10 8l-4 4 4 4M6 12h10"/>',
  bolt: '<path d="M13 2 4 14h7l-1 8 9-12h-7z"/>',
  layers: '<path d="m12 3 9 5-9 5-9-5z"/><path d="m3 13 9 5 9-5"/>',
  shield: '<path d="M12 3 4 6v6c0 5 3.5 8 8 9 4.5-1 8-4 8-9V6z"/><path d="m8.5 12 2.5 2.5 4.5-4.5"/>',
  refresh: '<path d="M20 12a8 8 0 1 1-2.3-5.7L20 8.5"/><path d="M20 3.5v5h-5"/>',
  star: '<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>',
  move: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M9 13h6m-2.5-2.5L15 13l-2.5 2.5"/>',
  restore: '<path d="M4 12a8 8 0 1 0 2.3-5.7L4 8.5"/><path d="M4 3.5v5h5"/><path d="M12 8v4l3 2"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="m20 20-4.4-4.4"/>',
  users: '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7M18 14a6.5 6.5 0 0 1 3.5 6"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9c-2.5-2.5-3.5-5.5-3.5-9S9.5 5.5 12 3z"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  share: '<circle cx="18" cy="5" r="2.5"/><circle cx="6" cy="12" r="2.5"/><circle cx="18" cy="19" r="2.5"/><path d="m8.2 10.8 7.6-4.5m-7.6 6.9 7.6 4.5"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v6m0-9.5h0"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>',
  video: '<rect x="3" y="6" width="13" height="12" rx="2"/><path d="m16 10 5-3v10l-5-3"/>',
  sortup: '<path d="M12 19V5"/><path d="m6 11 6-6 6 6"/>',
  sortdn: '<path d="M12 5v14"/><path d="m6 13 6 6 6-6"/>',
  update: '<path d="M12 3v11"/><path d="m7.5 9.5 4.5 4.5 4.5-4.5"/><path d="M5 15v3a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-3"/>',
  link: '<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1"/>',
};

const ic = (name, cls) =>
  '<svg class="i' + (cls ? ' ' + cls : '') + '" viewBox="0 0 24 24">' + (P[name] || '') + '</svg>';

// ---- menu and views ------------------------------------------------------------------------------

// key, icon, title, subtitle, view function (by name: each view arrives with its own script part),
// and the argument it is called with.
const VIEWS = [
  ['up', 'up', 'Tải lên', 'Tải tệp và thư mục lên Google Drive, Google Photos hoặc NAS bằng nhiều luồng', 'upView', 'up'],
  ['zipup', 'zip', 'Nén và tải lên', 'Nén thành một tệp ZIP / 7z / RAR rồi tải lên', 'upView', 'zipup'],
  ['split', 'split', 'Chia nhỏ file nén tải lên', 'Nén rồi chia thành nhiều phần (.001, .002…) để tải lên ổn định hơn', 'upView', 'split'],
  ['down', 'down', 'Nén và tải xuống', 'Tải từ Google Drive về máy hoặc NAS, gom các tệp nhỏ vào một tệp nén', 'downView'],
  ['files', 'folder', 'Quản lý tệp', 'Duyệt, tìm, đổi tên, di chuyển, sao chép, xoá và chia sẻ link tệp trên Google Drive', 'filesView'],
  ['sync', 'sync', 'Đồng bộ', 'Giữ thư mục trên máy luôn khớp với Drive, NAS hoặc Google Photos', 'syncView'],
  ['tasks', 'list', 'Tác vụ', 'Theo dõi tiến độ, tạm dừng, đổi số luồng', 'tasksView'],
  ['set', 'gear', 'Cài đặt', 'Tài khoản, số luồng, nén, thư mục tạm', 'setView'],
];

function nav() {
  let html = '';
  for (const [key, icon, title] of VIEWS) {
    if (key === 'tasks') html += '<div class="sep"></div>';
    html +=
      '<button data-v="' + key + '">' + ic(icon) + '<span>' + esc(title) + '</span>' +
      (key === 'tasks' ? '<em id="tbd" class="bd" hidden></em>' : '') + '</button>';
  }
  $('#nav').innerHTML = html;
}

// A view whose part of the page is not in this build says so plainly.
function notYet() {
  S.dropTo = null;
  $('#view').innerHTML =
    '<div class="card empty">' + ic('info') + '<p>Chức năng này chưa có trong phiên bản này.</p></div>';
}

function go(key) {
  const row = VIEWS.find((r) => r[0] === key) || VIEWS[0];
  S.view = row[0];
  for (const b of $$('#nav [data-v]')) b.classList.toggle('on', b.dataset.v === row[0]);
  $('#vt').textContent = row[2];
  $('#vs').textContent = row[3];
  $('#topr').innerHTML = '';
  const view = $('#view');
  view.scrollTop = 0;
  view.classList.toggle('full', row[0] === 'files');
  const fn = globalThis[row[4]];
  if (typeof fn === 'function') fn(row[5]);
  else notYet();
}

// ---- start-up, account, sign-in --------------------------------------------------------------------

let pollT = 0;
// Bumped whenever a sign-in attempt ends (success, cancel, expiry, a new attempt): a late answer
// that carries an older number is dropped, so a finished sign-in is never undone by it.
let loginGen = 0;

function stopLoginTimer() {
  if (pollT) clearInterval(pollT);
  pollT = 0;
}

function showApp() {
  $('#login').hidden = true;
  $('#app').hidden = false;
  // The first look at the tasks tells those that ended before sign-in from those the person starts
  // now: a run that ends before anything else asks is announced too.
  if (typeof pollTasks === 'function') pollTasks();
  // What the task list needs once per process is prepared while the window is idle after sign-in.
  if (typeof warmTasks === 'function') setTimeout(warmTasks, 1000);
}

function initial(me) {
  const src = String((me && (me.name || '').trim()) || (me && (me.email || '').trim()) || '?').trim() || '?';
  return [...src][0].toUpperCase();
}

function paintMe() {
  const me = S.me || {};
  $('#mebox').innerHTML =
    '<div class="av">' + esc(initial(me)) + '</div><div><b>' + esc(me.name || 'Marbeck') + '</b><span>' +
    esc(me.email || '') + '</span></div>';
}

async function loadMe(first) {
  try {
    S.me = await inv('me');
    showApp();
    paintMe();
    if (first) {
      nav();
      go(S.view);
      if (S.cfg.check_update !== false)
        setTimeout(() => {
          if (typeof updCheck === 'function') updCheck();
        }, 1500);
    }
  } catch (e) {
    const m = errMsg(e);
    if (m.startsWith('AUTH:')) {
      showLogin(m.slice(5));
      return;
    }
    if (first) {
      showApp();
      nav();
      go(S.view);
    }
    toast(m, true);
  }
}

function showLogin(message) {
  stopLoginTimer();
  loginGen++;
  $('#app').hidden = true;
  const login = $('#login');
  login.hidden = false;
  login.innerHTML =
    '<div class="card lbox"><img src="logo.png" alt=""><h1>Velantra</h1>' +
    '<p>Tải lên, nén và đồng bộ Google Drive, Google Photos, NAS.<br>Đăng nhập bằng tài khoản Marbeck của bạn.</p>' +
    (message ? '<div class="note" style="margin-bottom:14px">' + ic('alert') + '<span>' + esc(message) + '</span></div>' : '') +
    '<div id="lst"><button id="lgo" class="btn pri big">' + ic('link') + ' Đăng nhập bằng tài khoản Marbeck</button></div>' +
    '<div class="feat">' +
    '<div>' + ic('bolt') + 'Tải đa luồng, tự chọn số luồng</div>' +
    '<div>' + ic('zip') + 'Nén ZIP / 7z / RAR</div>' +
    '<div>' + ic('layers') + 'Nhiều tác vụ cùng lúc</div>' +
    '<div>' + ic('sync') + 'Đồng bộ máy ⇄ Drive / NAS</div>' +
    '</div><div class="sm mu2" style="margin-top:18px">Phiên bản ' + esc(S.ver) + '</div></div>';
  $('#lgo').onclick = loginStart;
}

function signedIn(me) {
  stopLoginTimer();
  loginGen++;
  S.me = me;
  showApp();
  paintMe();
  nav();
  S.view = 'up';
  go('up');
  toast('Đã đăng nhập: ' + (me.email || ''), false);
}

async function loginStart() {
  stopLoginTimer();
  const gen = ++loginGen;
  const box = $('#lst');
  box.innerHTML = '<span class="spin"></span> Đang kết nối Marbeck…';
  let r;
  try {
    r = await inv('login_start');
  } catch (e) {
    if (gen !== loginGen) return;
    box.innerHTML =
      '<div class="note">' + ic('alert') + '<span>' + esc(errMsg(e)) + '</span></div>' +
      '<button id="lgo" class="btn pri big" style="margin-top:12px">Thử lại</button>';
    $('#lgo').onclick = loginStart;
    return;
  }
  if (gen !== loginGen) return;
  // Without a browser the address is shown to be opened by hand: never "the browser opened".
  box.innerHTML =
    (r.opened
      ? '<p class="mu" style="margin:0">Trình duyệt đã mở trang Marbeck. Kiểm tra mã bên dưới trùng với mã trên trang rồi bấm <b>Cho phép</b>.</p>'
      : '<p class="mu" style="margin:0">Không mở được trình duyệt. Hãy mở liên kết sau để cho phép:</p>' +
        '<div class="lurl"><span class="mono sel-text">' + esc(r.url) + '</span><button id="lcp" class="btn ic" title="Sao chép liên kết"' +
        ' aria-label="Sao chép liên kết">' + ic('copy') + '</button></div>') +
    '<div class="code">' + esc(r.uc) + '</div>' +
    '<div class="mu sm"><span class="spin"></span>&nbsp; Đang chờ bạn bấm Cho phép…</div>' +
    // No browser opened it, none will open it again: the address above is the way.
    '<div class="row" style="justify-content:center;margin-top:14px">' +
    (r.opened ? '<button id="lre" class="btn">' + ic('open') + ' Mở lại trình duyệt</button>' : '') +
    '<button id="lcx" class="btn ghost">Huỷ</button></div>';
  if ($('#lre')) $('#lre').onclick = () => inv('open_url', { url: r.url }).catch(fail);
  $('#lcx').onclick = () => showLogin();
  if ($('#lcp'))
    $('#lcp').onclick = async () => {
      if (await copyText(r.url)) toast('Đã sao chép liên kết', false);
      else toast('Không sao chép được', true);
    };

  const t0 = Date.now();
  let busy = false; // one login_poll at a time
  pollT = setInterval(async () => {
    if (gen !== loginGen) return;
    if (Date.now() - t0 > 600000) {
      showLogin('Mã đăng nhập đã hết hạn. Hãy thử lại.');
      return;
    }
    if (busy) return;
    busy = true;
    let me;
    try {
      me = await inv('login_poll', { dc: r.dc });
    } catch (e) {
      if (gen === loginGen) showLogin(errMsg(e).replace(/^AUTH:/, ''));
      return;
    } finally {
      busy = false;
    }
    if (gen !== loginGen || me == null) return;
    signedIn(me);
  }, 2000);
}

async function start() {
  let b;
  try {
    b = await inv('boot');
  } catch (e) {
    fail(e);
    return;
  }
  S.cfg = b.cfg || {};
  S.ver = b.ver || '';
  S.os = b.os || '';
  if (!b.signed) {
    showLogin();
    return;
  }
  loadMe(true);
}

// ---- window events: drops, quit question, boxes ----------------------------------------------------

function dropZone(over) {
  const z = $('#drop');
  if (z) z.classList.toggle('over', over);
}

function onDrop(paths) {
  dropZone(false);
  // Only the application screen takes drops: after sign-out the last view's target is stale.
  if ($('#app').hidden || !Array.isArray(paths) || !paths.length) return;
  if (S.dropTo) {
    S.dropTo(paths);
    return;
  }
  S.view = 'up';
  go('up');
  if (S.dropTo) S.dropTo(paths);
}

if (T && T.event) {
  T.event.listen('drag-enter', () => dropZone(true));
  T.event.listen('drag-leave', () => dropZone(false));
  T.event.listen('drag-drop', (e) => {
    const bad = (e && e.payload && e.payload.bad) || [];
    for (const name of bad) toast('Không dùng được “' + name + '”: tên có ký tự không phải UTF-8, hãy đổi tên rồi chọn lại.', true);
    onDrop(e && e.payload && e.payload.paths);
  });
  T.event.listen('ask-quit', async () => {
    const yes = await confirmBox(
      'Thoát Velantra?',
      'Đang có tác vụ chạy. Thoát bây giờ sẽ dừng các tác vụ (tệp đã tải xong vẫn được giữ).',
      'Thoát'
    );
    if (yes) inv('quit').catch(fail);
  });
}

// Files dragged from inside the page must never make the web view open them in place of the page.
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());

document.addEventListener('keydown', (e) => {
  const m = $('#modal');
  if (m.hidden) return;
  if (e.key === 'Escape') {
    // The key closed the box: nothing else acts on it.
    e.stopImmediatePropagation();
    dismissModal();
    return;
  }
  // Tab goes round the controls of the box on top and never out to the page behind it.
  if (e.key !== 'Tab') return;
  const card = m.lastElementChild;
  if (!card) return;
  const stops = modalStops(card);
  if (!stops.length) {
    e.preventDefault();
    card.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement);
  if (e.shiftKey && at <= 0) {
    e.preventDefault();
    stops[stops.length - 1].focus();
  } else if (!e.shiftKey && (at < 0 || at === stops.length - 1)) {
    e.preventDefault();
    stops[0].focus();
  }
});
$('#modal').addEventListener('mousedown', (e) => {
  if (e.target !== e.currentTarget) return;
  // The press's own focus change would follow the closing and take the focus from the opener
  // that closing gave it back to.
  e.preventDefault();
  dismissModal();
});
$('#nav').addEventListener('click', (e) => {
  const b = e.target.closest('[data-v]');
  if (b) go(b.dataset.v);
});
$('#mebox').addEventListener('click', () => go('set'));
