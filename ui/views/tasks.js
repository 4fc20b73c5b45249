'use strict';
// The task list ("Tác vụ"): one card per task of the core, the transfer panel above them. The
// poll here keeps S.tasks fresh for the whole page, counts active tasks in the menu badge,
// announces finished tasks and copies the share links of tasks that shared what they made.

const KIND = {
  up: ['up', 'Tải lên'],
  zipup: ['zip', 'Nén và tải lên'],
  split: ['split', 'Chia nhỏ và tải lên'],
  down: ['down', 'Tải xuống'],
  sync: ['sync', 'Đồng bộ'],
};
const STN = {
  queued: 'Đang chờ',
  running: 'Đang chạy',
  paused: 'Tạm dừng',
  done: 'Xong',
  failed: 'Lỗi',
  cancelled: 'Đã huỷ',
};
const THREAD_CHOICES = [0, 2, 4, 8, 16, 32];

// Packing does not stop at the pause gate: a task paused while it packs (the upload's pack step,
// the download's closing archive, both known by their stage texts) packs on to the end and stops
// only after that, which is what its card and the panel say instead of "paused".
const PACK_STAGE = /^Đang (nén|chia nhỏ) /;
const PAUSE_AFTER_PACK = 'Sẽ tạm dừng sau khi nén xong';
const pausesAfterPack = (t) => t.st === 'paused' && PACK_STAGE.test(String(t.stage || ''));
const stName = (t) => (pausesAfterPack(t) ? PAUSE_AFTER_PACK : STN[t.st] || t.st);

const isActive = (t) => t.st === 'queued' || t.st === 'running' || t.st === 'paused';
const isLive = (t) => t.st === 'running' || t.st === 'paused';
const hasEnded = (t) => t.st === 'done' || t.st === 'failed' || t.st === 'cancelled';

let pollBusy = false;
// A poll asked for while one is in flight runs when that one ends: the one in flight may have been
// answered before the task that asked for it existed, and then nothing would look again.
let pollAgain = false;
const tOpen = {}; // task id -> details shown

function tasksView() {
  S.dropTo = null;
  $('#topr').innerHTML = '<button id="tclr" class="btn">' + ic('trash') + ' Xoá tác vụ đã xong</button>';
  $('#tclr').onclick = async () => {
    try {
      await inv('tasks_clear');
    } catch (e) {
      // Answered null even for nothing to clear; a failure shows at the next poll.
    }
    pollTasks();
  };
  $('#view').innerHTML = '';
  if (nearBy) nearBy.disconnect();
  nearBy = null;
  paintTasks();
  pollTasks();
}

// The share links of a task's made items as one text, or '' unless every item has a link. The
// snapshot carries only the first items: with more, the whole list is asked for.
async function taskLinksText(t) {
  let items = Array.isArray(t.made) ? t.made : [];
  if ((Number(t.made_n) || 0) > items.length) {
    try {
      items = await inv('task_made', { id: t.id });
    } catch (e) {
      fail(e);
      return '';
    }
  }
  if (!Array.isArray(items) || !items.length || !items.every((m) => m && m.link)) return '';
  return items.length === 1 ? String(items[0].link) : items.map((m) => m.name + ': ' + m.link).join('\n');
}

async function copyTaskLinks(t) {
  const text = await taskLinksText(t);
  if (text && (await copyText(text))) toast('Đã sao chép link chia sẻ của “' + t.title + '”', false);
}

async function pollTasks() {
  if ($('#app').hidden) return;
  if (pollBusy) {
    pollAgain = true;
    return;
  }
  pollBusy = true;
  try {
    const list = await inv('tasks');
    if ($('#app').hidden) return; // signed out while the poll was in flight
    S.tasks = Array.isArray(list) ? list : [];
    const active = S.tasks.filter(isActive).length;
    const bd = $('#tbd');
    if (bd) {
      bd.textContent = String(active);
      bd.hidden = active === 0;
    }
    for (const t of S.tasks) {
      if ((t.st !== 'done' && t.st !== 'failed') || (S.fin && S.fin.has(t.id))) continue;
      if (!S.fin) S.fin = new Set();
      S.fin.add(t.id);
      if (S.ready) {
        const ok = t.st === 'done';
        // The result counts what was planned: the failures go first, where they are seen.
        const errs = Number(t.err) || 0;
        const said = t.result ? (errs ? errs + ' lỗi · ' + t.result : t.result) : t.stage || '';
        // Done with failures is no success: the warning's sign, the same words.
        toast((ok ? 'Xong: ' : 'Lỗi: ') + t.title + ' — ' + said, !ok || (errs > 0 && 'warn'));
        if (t.shared && (Number(t.made_n) || 0) > 0) copyTaskLinks(t);
      }
      if (S.fmWait.has(t.id)) {
        S.fmWait.delete(t.id);
        if (S.view === 'files' && typeof fmLoad === 'function') fmLoad();
      }
    }
    S.ready = true;
    paintTasks();
  } catch (e) {
    // A failed poll is retried by the timer.
  } finally {
    pollBusy = false;
    if (pollAgain) {
      pollAgain = false;
      pollTasks();
    }
  }
}

setInterval(() => {
  if (S.view === 'tasks' || S.tasks.some(isActive)) pollTasks();
}, 800);

// ---- cards ---------------------------------------------------------------------------------------

function pct(t) {
  const total = Number(t.total) || 0;
  if (total > 0) return Math.min(100, ((Number(t.done) || 0) / total) * 100);
  return t.st === 'done' ? 100 : 0;
}

function etaText(t) {
  const bps = Number(t.bps) || 0, total = Number(t.total) || 0, done = Number(t.done) || 0;
  return t.st === 'running' && bps > 0 && total > done ? fmtT((total - done) / bps) : '';
}

function threadOptions(t) {
  const chosen = t.auto ? 0 : Number(t.limit);
  return THREAD_CHOICES.map(
    (n) =>
      '<option value="' + n + '"' + (n === chosen ? ' selected' : '') + '>' +
      esc(n === 0 ? 'Tự động (' + t.limit + ')' : n + ' luồng') + '</option>'
  ).join('');
}

// The card in parts, each written into the page only when its markup changed, so a poll never
// closes an open worker list, moves the focus off a button or scrolls an open log back up.
function cardParts(t) {
  const k = KIND[t.kind] || ['up', t.kind];
  const live = isLive(t);
  const id = esc(t.id);
  const made = Array.isArray(t.made) ? t.made : [];
  const madeN = Number(t.made_n) || 0;
  let btns = '';
  if (live)
    btns +=
      t.st === 'paused'
        ? '<button class="btn ic" data-ps="' + id + '" data-on="0" title="Tiếp tục" aria-label="Tiếp tục">' + ic('play') + '</button>'
        : '<button class="btn ic" data-ps="' + id + '" data-on="1" title="Tạm dừng" aria-label="Tạm dừng">' + ic('pause') + '</button>';
  if (live || t.st === 'queued')
    btns += '<button class="btn ic dan" data-cx="' + id + '" title="Huỷ" aria-label="Huỷ">' + ic('stop') + '</button>';
  if (t.kind !== 'down' && t.kind !== 'sync' && madeN > 0 && hasEnded(t)) {
    if (t.shared && made.length && made.every((m) => m && m.link))
      btns += '<button class="btn" data-cl="' + id + '">' + ic('link') + ' Sao chép link</button>';
    btns += '<button class="btn" data-sh="' + id + '">' + ic('share') + ' Chia sẻ…</button>';
  }
  if (t.kind === 'down' && t.st === 'done')
    btns += '<button class="btn" data-op="' + esc(t.dest) + '">' + ic('open') + ' Mở thư mục</button>';
  btns +=
    '<button class="btn ghost ic" data-lg="' + id + '" title="Chi tiết" aria-label="Chi tiết" aria-expanded="' +
    (tOpen[t.id] ? 'true' : 'false') + '">' + ic('list') + '</button>';

  const figs = [];
  const total = Number(t.total) || 0;
  if (total > 0)
    figs.push('<span><b>' + esc(fmtB(t.done)) + '</b> / ' + esc(fmtB(total)) + ' (' + Math.floor(pct(t)) + '%)</span>');
  if (t.st === 'running' && Number(t.bps) > 0) figs.push('<span>Tốc độ <b>' + esc(fmtB(t.bps)) + '/s</b></span>');
  const eta = etaText(t);
  if (eta) figs.push('<span>Còn khoảng <b>' + esc(eta) + '</b></span>');
  if (Number(t.files) > 0)
    figs.push(
      '<span>Tệp: <b>' + esc(t.ok) + '</b>/' + esc(t.files) +
        (Number(t.skip) > 0 ? ' · bỏ qua ' + esc(t.skip) : '') +
        (Number(t.err) > 0 ? ' · <b style="color:var(--err)">' + esc(t.err) + ' lỗi</b>' : '') + '</span>'
    );
  if (live) figs.push('<span>Luồng đang chạy <b>' + esc(t.active) + '</b>/' + esc(t.limit) + '</span>');
  if (Number(t.secs) > 0) figs.push('<span>Thời gian ' + esc(fmtT(t.secs)) + '</span>');

  let lnk = '';
  const firstLink = made.find((m) => m && m.link);
  if (t.shared && firstLink)
    lnk =
      '<div class="lnk">' + ic('link') + '<span class="sel-text">' + esc(firstLink.link) + '</span>' +
      (madeN > 1 ? '<small class="mu">và ' + esc(madeN - 1) + ' link khác</small>' : '') + '</div>';

  let log = '';
  if (tOpen[t.id]) {
    const fails = Array.isArray(t.fails) ? t.fails : [];
    const lines = Array.isArray(t.log) ? t.log : [];
    log = fails.map((l) => '<div class="e">✕ ' + esc(l) + '</div>').join('') + lines.map((l) => '<div>' + esc(l) + '</div>').join('');
  }
  return {
    head:
      '<div class="ki">' + ic(k[0]) + '</div><div class="tt"><b title="' + esc(t.title) + '">' + esc(t.title) + '</b><div title="' +
      esc(k[1] + ' → ' + t.dest) + '">' + esc(k[1]) + ' → ' + esc(t.dest) + '</div></div><span class="pill ' + esc(t.st) + '">' + esc(stName(t)) + '</span>',
    th: live ? threadOptions(t) : null,
    btns,
    bar: pct(t).toFixed(1) + '%',
    stage: esc(t.stage),
    figs: figs.join(''),
    lnk,
    log: tOpen[t.id] ? log : null,
  };
}

// Cards are written lazily: a card is filled the first time it comes within a screen of the
// window (or at once when it is among the first that fit in the window), and a card away from
// the window that changes is written again only when it comes back. A poll thus writes the cards
// in and near sight, however long the list, and each card is written before it can be seen.
let nearBy = null; // watches which cards are within a screen of the window

const cardClass = (card, t) => 'card task ' + (t.st || '') + (card._near ? ' near' : '');

function watchCards() {
  if (!nearBy && window.IntersectionObserver)
    nearBy = new IntersectionObserver((entries) => nearCards(entries), { root: $('#view'), rootMargin: '100% 0px' });
  return nearBy;
}

function nearCards(entries) {
  for (const e of entries) {
    const card = e.target;
    if (!card.isConnected) continue;
    card._near = e.isIntersecting;
    // Bars glide only near the window: a transition on each card of a long list would cost
    // every poll for nothing anyone sees.
    card.classList.toggle('near', card._near);
    if (card._near && card._stale) drawCard(card);
  }
}

// An empty card: its task is written into it by drawCard.
function cardShell(t) {
  const c = document.createElement('div');
  c.id = 't' + t.id;
  c.className = cardClass(c, t);
  c._stale = true;
  return c;
}

// The first writing is one piece (one parse instead of one per part); the parts remember their
// markup so the next update writes only what changed.
function fillCard(c, t, p) {
  c.innerHTML =
    '<div class="hd"><div class="hd" data-p="head" style="flex:1;min-width:0">' + p.head + '</div>' +
    '<select data-th="' + esc(t.id) + '" title="Số luồng" aria-label="Số luồng" hidden></select>' +
    '<div class="row" data-p="btns" style="flex-wrap:nowrap;gap:6px">' + p.btns + '</div></div>' +
    '<div class="bar"><i></i></div><div class="st" data-p="stage">' + p.stage + '</div>' +
    '<div class="st" data-p="figs" style="margin-top:4px">' + p.figs + '</div><div data-p="lnk">' + p.lnk + '</div>' +
    '<div class="log" data-p="log" hidden></div>';
  c._m = { head: p.head, btns: p.btns, stage: p.stage, figs: p.figs, lnk: p.lnk };
  c._el = { bar: $('.bar i', c), sel: $('[data-th]', c), log: $('[data-p="log"]', c) };
  for (const name in c._m) c._el[name] = $('[data-p="' + name + '"]', c);
}

function drawCard(card) {
  const t = card._t, p = cardParts(t);
  card._stale = false;
  if (!card._m) fillCard(card, t, p);
  updateCard(card, t, p);
}

const UNESC = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

// A part whose tags stay the same gets only its changed texts, written into the text nodes it
// has: no new elements to style, and the focus and any open list inside stay where they are.
// False when the tags differ (or the part's nodes are not what its markup made).
function patchTexts(el, before, after) {
  const a = before.split(/(<[^>]*>)/), b = after.split(/(<[^>]*>)/);
  if (a.length !== b.length) return false;
  const at = [];
  for (let i = 0; i < a.length; i++) {
    if (i % 2 ? a[i] !== b[i] : (a[i] === '') !== (b[i] === '')) return false;
    if (i % 2 === 0 && a[i] !== '') at.push(i);
  }
  const nodes = [];
  const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) nodes.push(n);
  if (nodes.length !== at.length) return false;
  at.forEach((i, k) => {
    if (a[i] !== b[i]) nodes[k].data = b[i].replace(/&(amp|lt|gt|quot|#39);/g, (m) => UNESC[m]);
  });
  return true;
}

// Writes one part when its markup changed; the focused button inside keeps the focus.
function putPart(card, name, html) {
  const before = card._m[name];
  if (before === html) return;
  card._m[name] = html;
  const el = card._el[name];
  if (before != null && patchTexts(el, before, html)) return;
  const f = document.activeElement;
  const keep = f && el.contains(f) && f.tagName === 'BUTTON' ? [...f.attributes].find((a) => a.name.startsWith('data-')) : null;
  el.innerHTML = html;
  if (keep) {
    const again = el.querySelector('[' + keep.name + '="' + CSS.escape(keep.value) + '"]');
    if (again) again.focus();
  }
}

function updateCard(card, t, p = cardParts(t)) {
  // Only what changed is written: every write, even of an equal value, makes the engine look at
  // the card's style again, and a poll touches every card.
  const cls = cardClass(card, t);
  if (card.className !== cls) card.className = cls;
  putPart(card, 'head', p.head);
  putPart(card, 'btns', p.btns);
  putPart(card, 'stage', p.stage);
  putPart(card, 'figs', p.figs);
  putPart(card, 'lnk', p.lnk);
  if (card._m.bar !== p.bar) {
    card._m.bar = p.bar;
    card._el.bar.style.width = p.bar;
  }
  // The worker list is changed in place and never while the user holds it open.
  const sel = card._el.sel;
  if (sel.hidden !== (p.th == null)) sel.hidden = p.th == null;
  if (p.th != null && card._m.th !== p.th && document.activeElement !== sel) {
    card._m.th = p.th;
    const tmp = document.createElement('select');
    tmp.innerHTML = p.th;
    const want = [...tmp.options];
    if (sel.options.length !== want.length) sel.innerHTML = p.th;
    else
      want.forEach((o, i) => {
        if (sel.options[i].text !== o.text) sel.options[i].text = o.text;
      });
    sel.value = tmp.value;
  }
  // The log keeps what the reader is looking at: new lines arrive at the top.
  const log = card._el.log;
  if (log.hidden !== (p.log == null)) log.hidden = p.log == null;
  if (p.log != null && card._m.log !== p.log) {
    card._m.log = p.log;
    const top = log.scrollTop, h = log.scrollHeight;
    log.innerHTML = p.log;
    log.scrollTop = top > 0 ? top + (log.scrollHeight - h) : 0;
  }
}

function paintTasks() {
  if (S.view !== 'tasks') return;
  const view = $('#view');
  const watch = watchCards();
  if (!S.tasks.length) {
    for (const c of $$('.task', view)) {
      if (watch) watch.unobserve(c);
      c.remove();
    }
    const host = $('#tpipe');
    if (host) host.hidden = true;
    if (!$('#tempty')) {
      view.insertAdjacentHTML(
        'beforeend',
        '<div id="tempty" class="card empty">' + ic('list') +
          '<h3 style="justify-content:center">Chưa có tác vụ nào</h3><p>Các lượt tải lên, tải xuống và đồng bộ sẽ hiện ở đây.</p></div>'
      );
    }
    return;
  }
  const empty = $('#tempty');
  if (empty) empty.remove();
  // The panel first: it measures itself, and doing so before the cards change keeps that
  // measurement from laying out every card in the middle of the drawing.
  paintPipe();
  // New cards that can show at once are filled now (a card is at least 120 px tall); the
  // watcher reports the rest after this frame. The space left under the panel is read only when
  // cards are new: the view is laid out already then, or nearly empty.
  let first = Infinity;
  if (watch && S.tasks.some((t) => !document.getElementById('t' + t.id))) {
    const v = view.getBoundingClientRect();
    first = Math.ceil(Math.max(0, v.bottom - Math.max(v.top, $('#tpipe').getBoundingClientRect().bottom)) / 120);
  }
  const keep = new Set();
  const fresh = document.createDocumentFragment();
  for (const t of S.tasks) {
    let card = document.getElementById('t' + t.id);
    if (!card) {
      card = cardShell(t);
      fresh.appendChild(card);
      if (watch) watch.observe(card);
      else card._near = true;
      if (first-- > 0) card._near = true;
    }
    card._t = t;
    if (card._near) drawCard(card);
    else card._stale = true;
    keep.add(card);
  }
  view.appendChild(fresh);
  for (const c of $$('.task', view))
    if (!keep.has(c)) {
      if (watch) watch.unobserve(c);
      c.remove();
    }
  let prev = $('#tpipe');
  for (const t of S.tasks) {
    const card = document.getElementById('t' + t.id);
    if (prev.nextElementSibling !== card) prev.after(card);
    prev = card;
  }
}

// Once per process, while the window is idle after sign-in, the panel's and a card's text is laid
// out unseen: the engine looks up the fonts of each new text size and weight once (several
// milliseconds each, through every name of the page's font list that is missing on the machine),
// and that was most of the list's first opening. A few steps apart; they stop once the list has
// been opened (it then looks the rest up itself) or the person signed out. Nothing stays behind.
let warmed = false;

// Lays an element out of sight and removes it in the same task: never painted, read out or seen
// by another script.
function layOutUnseen(el) {
  const box = document.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:fixed;left:-10000px;top:0;width:1000px;visibility:hidden;pointer-events:none';
  box.appendChild(el);
  document.body.appendChild(box);
  void box.offsetHeight;
  box.remove();
}

function warmTasks() {
  if (warmed || typeof PIPE !== 'object' || !PIPE || !PIPE.warmParts) return;
  warmed = true;
  const card = () => {
    const c = document.createElement('div');
    c._t = { id: 0, kind: 'up', title: 'Đ0', dest: 'Đ0', st: 'running', stage: 'Đ0', total: 2, done: 1, files: 2,
      ok: 1, err: 1, skip: 1, limit: 8, active: 1, auto: true, bps: 1, secs: 1 };
    drawCard(c);
    return c;
  };
  let parts = null;
  const steps = [
    () => {
      parts = PIPE.warmParts();
      layOutUnseen(parts[0]);
    },
    () => layOutUnseen(parts[1]),
    () => layOutUnseen(card()),
  ];
  const next = () => {
    if (pipe || $('#app').hidden) return;
    steps.shift()();
    if (steps.length) setTimeout(next, 100);
  };
  next();
}

// ---- the transfer panel --------------------------------------------------------------------------

let pipe = null;
let pipeTask = null;
let pipeBase = 0;

function destKind(dest) {
  const d = String(dest || '');
  // By the label's prefix only: a NAS folder named "Photos" is still a NAS folder.
  if (d.startsWith('Google Photos › ')) return ['photo', 'Google Photos', d.slice('Google Photos › '.length)];
  if (d.startsWith('NAS › ')) return ['nas', 'NAS / thư mục', d.slice('NAS › '.length)];
  return ['drive', 'Google Drive', d.startsWith('Drive › ') ? d.slice('Drive › '.length) : d];
}

function pipeChoice(list) {
  for (const st of ['running', 'paused', 'queued']) {
    const t = list.find((x) => x.st === st);
    if (t) return t;
  }
  return list[0] || null;
}

function paintPipe() {
  const view = $('#view');
  let host = $('#tpipe');
  if (!host) {
    host = document.createElement('div');
    host.id = 'tpipe';
    view.prepend(host);
  } else if (view.firstElementChild !== host) {
    view.prepend(host);
  }
  const t = pipeChoice(S.tasks);
  if (!t || typeof PIPE !== 'object' || !PIPE) {
    host.hidden = true;
    return;
  }
  host.hidden = false;
  if (!pipe) pipe = PIPE.mount(null);
  if (!host.contains(pipe.el)) pipe.attach(host);
  const ok = Number(t.ok) || 0;
  if (pipeTask !== t.id) {
    pipeTask = t.id;
    pipeBase = ok;
  }
  const down = t.kind === 'down';
  const files = Number(t.files) || 0;
  const left = Math.max(0, files - ok - (Number(t.err) || 0) - (Number(t.skip) || 0));
  const [kic, kname, bare] = destKind(t.dest);
  const secs = Number(t.secs) || 0;
  const bps = Number(t.bps) || 0, total = Number(t.total) || 0, done = Number(t.done) || 0;
  const LABEL = { paused: 'Đang tạm dừng', queued: 'Đang chờ tới lượt', done: 'Hoàn tất', failed: 'Có lỗi, xem chi tiết bên dưới', cancelled: 'Đã huỷ' };
  const filesText = files > 0 ? files + ' tệp' : t.stage;
  pipe.set({
    dir: down ? 'down' : 'up',
    live: t.st === 'running',
    bps,
    cc: t.limit,
    names: Array.isArray(t.cur) ? t.cur : [],
    ld: done,
    tot: total,
    avg: secs > 0 ? done / secs : 0,
    label: pausesAfterPack(t) ? PAUSE_AFTER_PACK : LABEL[t.st] || '',
    eta: t.st === 'running' && bps > 0 && total > done ? (total - done) / bps : t.st === 'done' ? 'Xong · ' + fmtT(secs) : '—',
    thr: t.st === 'running' ? t.active + ' / ' + t.limit + (t.auto ? ' · tự động' : '') : '—',
    a: {
      ic: 'pc',
      k: 'Điểm A · máy này',
      name: down ? 'Thư mục tải về' : t.title,
      sub: down ? t.dest : filesText,
      ck: down ? 'Đã nhận' : 'Còn chờ gửi',
      cnt: down ? ok : left,
    },
    b: {
      ic: down ? 'drive' : kic,
      k: down ? 'Điểm B · Google Drive' : 'Điểm B · nơi nhận',
      name: down ? t.title : kname,
      sub: down ? filesText : bare,
      ck: down ? 'Còn chờ gửi' : 'Đã nhận',
      cnt: down ? left : ok,
    },
  });
  if (ok > pipeBase) {
    pipe.arrive(ok - pipeBase);
    pipeBase = ok;
  }
}

// ---- clicks --------------------------------------------------------------------------------------

$('#view').addEventListener('click', async (e) => {
  if (S.view !== 'tasks') return;
  const b = e.target.closest('button');
  if (!b || !$('#view').contains(b)) return;
  const d = b.dataset;
  const task = (id) => S.tasks.find((t) => String(t.id) === String(id));
  if (d.ps) {
    try {
      await inv('task_pause', { id: Number(d.ps), on: d.on === '1' });
    } catch (err) {
      // answered null even for an unknown id
    }
  } else if (d.cx) {
    if (!(await confirmBox('Huỷ tác vụ?', 'Các tệp đã tải xong vẫn được giữ.', 'Huỷ tác vụ'))) return;
    try {
      await inv('task_cancel', { id: Number(d.cx) });
    } catch (err) {
      // as above
    }
  } else if (d.lg) {
    tOpen[d.lg] = !tOpen[d.lg];
  } else if (d.op != null) {
    inv('reveal', { path: d.op }).catch(fail);
  } else if (d.sh) {
    if (typeof taskShare === 'function') taskShare(Number(d.sh));
    return;
  } else if (d.cl) {
    if (typeof taskShare === 'function') taskShare(Number(d.cl), true);
    else if (task(d.cl)) copyTaskLinks(task(d.cl));
    return;
  }
  if (d.lg) paintTasks();
  pollTasks();
});

$('#view').addEventListener('change', async (e) => {
  if (S.view !== 'tasks') return;
  const sel = e.target.closest('[data-th]');
  if (!sel) return;
  const n = Number(sel.value);
  try {
    await inv('task_threads', { id: Number(sel.dataset.th), n: n === 0 ? 8 : n, auto: n === 0 });
  } catch (err) {
    // answered null even for an unknown id
  }
  sel.blur();
  pollTasks();
});
