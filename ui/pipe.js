'use strict';
// The transfer panel: the line between this computer (A) and where the data goes (B), drawn on
// a canvas. Streaks run along up to 12 lanes, faster and longer the higher the real rate; the
// receiving station pulses when files arrive; a sparkline keeps the last 60 seconds of speed.
// It depends on nothing and publishes one object, PIPE.
(function () {
  const REDUCED = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  const MB = 1048576;
  const FONT = '"Be Vietnam Pro", system-ui, sans-serif';
  // The canvases are drawn by the processor, not the graphics card: they are small, and the first
  // drawing of a card-backed canvas builds shader programs, which held the window for hundreds of
  // milliseconds the first time the panel showed (on a machine without a hardware driver).
  const CPU = { willReadFrequently: true };

  const CSS =
    '.pp{--pp-s:#0f1527;--pp-l:#25304b;--pp-t:#eef1f8;--pp-m:#9aa6c2;--pp-a:#8fa2ff;--pp-g:#3ecf8e;color:var(--pp-t);' +
    'background:radial-gradient(rgba(150,175,255,.07) 1px,transparent 1px) 0 0/18px 18px,' +
    'linear-gradient(160deg,#0b1020,#0e1630 60%,#0b1020);border:1px solid #1d2742;border-radius:20px;padding:18px;' +
    'display:grid;grid-template-columns:200px 1fr 200px;gap:16px;align-items:center;font-variant-numeric:tabular-nums;margin-bottom:14px}' +
    '.pp-st{border:1px solid var(--pp-l);border-radius:16px;padding:14px;background:rgba(20,28,49,.82);display:flex;' +
    'flex-direction:column;gap:10px;position:relative;z-index:1}' +
    '.pp-ic{width:44px;height:44px;border-radius:13px;display:flex;align-items:center;justify-content:center;color:var(--pp-a);' +
    'background:var(--pp-s);border:1px solid var(--pp-l)}' +
    '.pp-ic svg{width:22px;height:22px;fill:none;stroke:currentColor;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}' +
    '.pp-k{font-size:12px;color:var(--pp-m);font-weight:600}.pp-tx b{display:block;font-size:15px;line-height:1.3;overflow-wrap:anywhere}' +
    '.pp-p{font-size:13px;color:var(--pp-m);overflow-wrap:anywhere}.pp-cnt{font-size:22px;font-weight:700;letter-spacing:-.02em}' +
    '.pp-fig{height:260px;position:relative}.pp-fig canvas{position:absolute;inset:0;width:100%;height:100%}' +
    '.pp-low{grid-column:1/-1;display:flex;flex-direction:column;gap:10px}' +
    '.pp-spk{height:56px;margin:0 12px;position:relative}.pp-spk canvas{width:100%;height:100%;display:block}' +
    '.pp-spk span{position:absolute;left:0;top:0;font-size:12px;color:var(--pp-m)}' +
    '.pp-bar{height:6px;border-radius:6px;background:#1b2440;margin:0 12px;overflow:hidden}' +
    '.pp-bar i{display:block;height:100%;width:0;background:linear-gradient(110deg,#1a8cff,#5e5ce6);transition:width .4s}' +
    '.pp-hud{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;padding:0 12px}' +
    '.pp-hud small{display:block;font-size:12px;color:var(--pp-m)}.pp-hud b{display:block;font-size:18px}' +
    '.pp-hud .pp-big b{font-size:26px;color:var(--pp-a)}' +
    '@media (max-width:1100px){.pp{grid-template-columns:160px 1fr 160px}}' +
    '@media (max-width:860px){.pp{grid-template-columns:1fr;padding:14px;gap:12px}.pp-st{flex-direction:row;flex-wrap:wrap;align-items:center}' +
    '.pp-tx{min-width:140px;flex:1}.pp-cnt{font-size:18px}.pp-fig{height:240px}.pp-hud{grid-template-columns:1fr 1fr;padding:0 4px}' +
    '.pp-bar,.pp-spk{margin:0 4px}}' +
    '@media (prefers-reduced-motion:reduce){.pp-bar i{transition:none}}';

  const ICONS = {
    pc: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
    drive: '<path d="M8.5 4h7l5.5 9.5-3.5 6h-11L3 13.5z"/><path d="M8.5 4 15 15.5M15.5 4 9 15.5M3 13.5h18"/>',
    photo: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 16-5-5-9 9"/>',
    nas: '<rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M7 7.5h0m0 9h0M11 7.5h6m-6 9h6"/>',
  };
  const icon = (v) => (ICONS[v] ? '<svg viewBox="0 0 24 24">' + ICONS[v] + '</svg>' : String(v));

  // The panel's own size and time texts (a comma as the decimal mark).
  function size(b) {
    let v = Number(b) || 0;
    if (v < 1024) return Math.round(v) + ' B';
    const u = ['KB', 'MB', 'GB', 'TB'];
    let i = 0;
    v /= 1024;
    while (v >= 1024 && i < u.length - 1) {
      v /= 1024;
      i++;
    }
    return (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2)).replace('.', ',') + ' ' + u[i];
  }
  function time(sec) {
    const n = Number(sec);
    if (!isFinite(n) || n < 0) return '—';
    const s = Math.round(n);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    if (h) return h + ' giờ ' + m + ' phút';
    if (m) return m + ' phút' + (m < 10 ? ' ' + r + ' giây' : '');
    return r + ' giây';
  }
  const baseName = (n) => String(n == null ? '' : n).split('/').pop();
  const smooth = (t) => t * t * (3 - 2 * t);

  function station(s) {
    return (
      '<div class="pp-st" data-s="' + s + '"><div class="pp-ic"></div><div class="pp-tx"><div class="pp-k" data-k></div>' +
      '<b data-n></b><div class="pp-p" data-p></div></div><div><div class="pp-k" data-ck></div>' +
      '<div class="pp-cnt" data-c>0</div></div></div>'
    );
  }

  const LOW =
    '<div class="pp-low"><div class="pp-spk"><canvas role="img" aria-label="Biểu đồ tốc độ 60 giây gần nhất"></canvas>' +
    '<span>Tốc độ 60 giây qua</span></div><div class="pp-bar"><i></i></div><div class="pp-hud">' +
    '<div class="pp-big" data-h="s"><small>Tốc độ</small><b>—</b></div>' +
    '<div data-h="d"><small>Đã truyền</small><b>—</b></div>' +
    '<div data-h="e"><small>Còn lại</small><b>—</b></div>' +
    '<div data-h="t"><small>Luồng</small><b>—</b></div></div></div>';

  function addCss() {
    if (document.getElementById('pp-css')) return;
    const st = document.createElement('style');
    st.id = 'pp-css';
    st.textContent = CSS;
    document.head.appendChild(st);
  }

  // The panel's text for laying out unseen before the panel first shows (the task list does so
  // while the window is idle, so the engine has looked up the panel's fonts by then): the styles
  // are added, and each part comes as an element whose empty text elements hold a sample text.
  function warmParts() {
    addCss();
    return [station('a'), LOW].map((part) => {
      const el = document.createElement('section');
      el.className = 'pp';
      el.innerHTML = part;
      for (const e of el.querySelectorAll('b:empty,span:empty,.pp-k:empty,.pp-p:empty')) e.textContent = 'Đ0';
      return el;
    });
  }

  function mount(host, opts) {
    addCss();
    const el = document.createElement('section');
    el.className = 'pp';
    el.setAttribute('aria-label', 'Đường truyền từ A tới B');
    el.innerHTML =
      station('a') +
      '<div class="pp-fig"><canvas role="img" aria-label="Các luồng dữ liệu đang chạy giữa A và B"></canvas></div>' +
      station('b') +
      LOW;
    const q = (s) => el.querySelector(s);
    const fig = q('.pp-fig'), cv = q('.pp-fig canvas'), ctx = cv.getContext('2d', CPU);
    const spk = q('.pp-spk canvas'), sctx = spk.getContext('2d', CPU), cap = q('.pp-spk span');
    const st = { dir: 'up', live: false, label: '', bps: 0, sbps: 0, cc: 4, names: [] };
    let lanes = [], streaks = [], rings = [], hist = [];
    let W = 0, H = 0, built = 0, acc = 0, histT = 0, spkT = 0, clock = 0, last = 0, pending = null, avg = 0;
    let ro = null;

    function geometry() {
      W = fig.clientWidth;
      H = fig.clientHeight;
      if (!W) return;
      const dpr = window.devicePixelRatio || 1;
      cv.width = Math.round(W * dpr);
      cv.height = Math.round(H * dpr);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      buildLanes();
    }

    function buildLanes() {
      const n = Math.max(1, Math.min(12, st.cc | 0 || 1));
      lanes = [];
      for (let i = 0; i < n; i++) {
        const f = n === 1 ? 0.5 : i / (n - 1);
        const pts = [], len = [0];
        for (let k = 0; k <= 80; k++) {
          const u = k / 80;
          const e = u < 0.22 ? smooth(u / 0.22) : u > 0.78 ? smooth((1 - u) / 0.22) : 1;
          pts.push([12 + u * (W - 24), H / 2 + (f - 0.5) * 0.84 * H * e]);
          if (k) len.push(len[k - 1] + Math.hypot(pts[k][0] - pts[k - 1][0], pts[k][1] - pts[k - 1][1]));
        }
        lanes.push({ pts, len, total: len[80] });
      }
      built = n;
      streaks = streaks.filter((s) => s.l < n);
    }

    function at(lane, d) {
      const { pts, len } = lane;
      if (d <= 0) return pts[0];
      let k = 1;
      while (k < len.length - 1 && len[k] < d) k++;
      const seg = len[k] - len[k - 1] || 1;
      const t = Math.min(1, (d - len[k - 1]) / seg);
      return [pts[k - 1][0] + (pts[k][0] - pts[k - 1][0]) * t, pts[k - 1][1] + (pts[k][1] - pts[k - 1][1]) * t];
    }

    function step(dt) {
      for (const r of rings) r.t += 1.4 * dt;
      rings = rings.filter((r) => r.t < 1);
      st.sbps += (st.bps - st.sbps) * Math.min(1, 2 * dt);
      const m = st.live ? st.sbps / MB : 0;
      histT += dt;
      while (histT >= 0.25) {
        histT -= 0.25;
        hist.push(m);
        if (hist.length > 240) hist.shift();
      }
      if (!st.live) {
        for (const s of streaks) {
          const L = lanes[s.l] ? lanes[s.l].total : 600;
          s.d += (dt * 500) / (L || 600);
        }
        streaks = streaks.filter((s) => s.d < 1);
        return;
      }
      clock += dt;
      if (Math.min(st.cc, 12) !== built && W) buildLanes();
      acc += dt * Math.max(m / 3, m > 0 ? 1.2 : 0);
      for (let n = 0; acc >= 1 && n < 6; n++) {
        acc -= 1;
        let best = -1, bestV = -1;
        for (let l = 0; l < lanes.length; l++) {
          let newest = 9;
          for (const s of streaks) if (s.l === l && s.d < newest) newest = s.d;
          if (newest > bestV) {
            bestV = newest;
            best = l;
          }
        }
        if (best >= 0 && bestV > 0.05) {
          const names = st.names || [];
          const idx = Math.floor(Math.random() * Math.random() * Math.min(names.length, 6));
          streaks.push({ l: best, d: 0, v: 0.9 + 0.2 * Math.random(), n: names.length ? baseName(names[idx]) : '' });
        }
      }
      acc = Math.min(acc, 3);
      const speed = 60 + 140 * Math.log2(1 + m);
      for (const s of streaks) s.d += (dt * speed * s.v) / (lanes[s.l] ? lanes[s.l].total || 1 : 600);
      streaks = streaks.filter((s) => s.d < 1);
    }

    function shorten(text, max) {
      if (ctx.measureText(text).width <= max) return text;
      let t = text;
      while (t.length > 4 && ctx.measureText(t + '…').width > max) t = t.slice(0, -1);
      return t + '…';
    }

    // The status under the figure is read, so it is never cut: it wraps at spaces to the figure's
    // width, and only a word wider than the whole line is broken.
    let wrapped = null; // the label's lines for the width they were made for
    function wrap(text, max) {
      const lines = [];
      let line = '';
      for (const word of text.split(/\s+/).filter((w) => w)) {
        const next = line ? line + ' ' + word : word;
        if (ctx.measureText(next).width <= max) {
          line = next;
          continue;
        }
        if (line) lines.push(line);
        line = word;
        while (line.length > 1 && ctx.measureText(line).width > max) {
          let n = line.length - 1;
          while (n > 1 && ctx.measureText(line.slice(0, n)).width > max) n--;
          lines.push(line.slice(0, n));
          line = line.slice(n);
        }
      }
      if (line) lines.push(line);
      return lines;
    }

    function frame() {
      if (!W) return;
      ctx.clearRect(0, 0, W, H);
      const tail = 50 + 38 * Math.log2(1 + st.sbps / MB);
      const up = st.dir !== 'down';
      const placed = [];
      const order = streaks.slice().sort((a, b) => b.d - a.d);
      ctx.lineCap = 'round';
      for (const s of order) {
        const lane = lanes[s.l];
        if (!lane) continue;
        const dd = s.d * lane.total;
        const head = up ? dd : lane.total - dd;
        const back = Math.min(dd, tail);
        const from = up ? head - back : head + back;
        const pts = [];
        for (let i = 0; i <= 15; i++) pts.push(at(lane, from + ((head - from) * i) / 15));
        const [x0, y0] = pts[0], [x1, y1] = pts[15];
        const g1 = ctx.createLinearGradient(x0, y0, x1, y1);
        g1.addColorStop(0, 'rgba(90,160,255,0)');
        g1.addColorStop(1, 'rgba(90,160,255,.35)');
        const g2 = ctx.createLinearGradient(x0, y0, x1, y1);
        g2.addColorStop(0, 'rgba(90,160,255,0)');
        g2.addColorStop(0.7, 'rgba(90,160,255,.9)');
        g2.addColorStop(1, '#fff');
        for (const [w, g] of [[6, g1], [1.8, g2]]) {
          ctx.beginPath();
          ctx.moveTo(x0, y0);
          for (let i = 1; i <= 15; i++) ctx.lineTo(pts[i][0], pts[i][1]);
          ctx.lineWidth = w;
          ctx.strokeStyle = g;
          ctx.stroke();
        }
        ctx.beginPath();
        ctx.arc(x1, y1, 2, 0, 2 * Math.PI);
        ctx.fillStyle = '#fff';
        ctx.fill();
        if (s.n && s.d > 0.28 && s.d < 0.84) {
          ctx.font = '500 11.5px ' + FONT;
          const text = shorten(s.n, Math.max(60, Math.min(200, 0.28 * W)));
          const w = ctx.measureText(text).width;
          const x = up ? x1 - 10 - w : x1 + 10, y = y1 - 6;
          if (!placed.some((p) => Math.abs(p.y - y) < 15 && x < p.x + p.w + 8 && p.x < x + w + 8)) {
            placed.push({ x, y, w });
            ctx.globalAlpha = Math.max(0, Math.min(1, (s.d - 0.28) / 0.06, (0.84 - s.d) / 0.06));
            ctx.lineWidth = 3;
            ctx.strokeStyle = 'rgba(11,16,32,.85)';
            ctx.strokeText(text, x, y);
            ctx.fillStyle = 'rgba(226,234,255,.95)';
            ctx.fillText(text, x, y);
            ctx.globalAlpha = 1;
          }
        }
      }
      const port = (u) => (u ? [W - 12, H / 2] : [12, H / 2]);
      for (const r of rings) {
        if (r.t < 0) continue;
        const [x, y] = port(r.u);
        ctx.beginPath();
        ctx.arc(x, y, 8 + 34 * r.t, 0, 2 * Math.PI);
        ctx.lineWidth = 2;
        ctx.strokeStyle = 'rgba(62,207,142,' + 0.7 * (1 - r.t) + ')';
        ctx.stroke();
      }
      const recv = up ? 1 : 0;
      for (const u of [0, 1]) {
        const [x, y] = port(u);
        ctx.beginPath();
        ctx.arc(x, y, 9, 0, 2 * Math.PI);
        ctx.fillStyle = '#0b1020';
        ctx.fill();
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = '#1a8cff';
        ctx.stroke();
        ctx.beginPath();
        ctx.arc(x, y, Math.max(0.5, 3.5 + (st.live && !REDUCED ? Math.sin(6 * clock + 3 * u) : 0)), 0, 2 * Math.PI);
        ctx.fillStyle = u === recv ? '#3ecf8e' : '#1a8cff';
        ctx.fill();
        ctx.font = '700 11px ' + FONT;
        ctx.textAlign = 'center';
        ctx.fillStyle = 'rgba(200,212,255,.8)';
        ctx.fillText(u ? 'B' : 'A', x, y + 24);
        ctx.textAlign = 'start';
      }
      if (!st.live && st.label) {
        ctx.font = '600 14px ' + FONT;
        ctx.textAlign = 'center';
        ctx.fillStyle = 'rgba(225,232,255,.85)';
        if (!wrapped || wrapped.text !== st.label || wrapped.w !== W) wrapped = { text: st.label, w: W, lines: wrap(st.label, W - 16) };
        const lines = wrapped.lines;
        lines.forEach((l, i) => ctx.fillText(l, W / 2, H - 6 - 18 * (lines.length - 1 - i)));
        ctx.textAlign = 'start';
      }
    }

    function sparkline() {
      const w = spk.clientWidth, h0 = spk.clientHeight;
      const peak = hist.length ? Math.max(...hist) : 0;
      cap.textContent = 'Tốc độ 60 giây qua' + (peak > 0 ? ' · đỉnh ' + size(peak * MB) + '/s' : '');
      if (!w) return;
      const dpr = window.devicePixelRatio || 1;
      if (spk.width !== Math.round(w * dpr)) {
        spk.width = Math.round(w * dpr);
        spk.height = Math.round(h0 * dpr);
      }
      sctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      sctx.clearRect(0, 0, w, h0);
      const h = h0;
      if (hist.length < 2) return;
      const M = 1.1 * Math.max(1, peak);
      const N = hist.length;
      const xy = (i) => [w - ((N - 1 - i) * w) / 239, h - 2 - (hist[i] / M) * (h - 20)];
      sctx.lineWidth = 1;
      sctx.strokeStyle = 'rgba(150,175,255,.12)';
      for (const f of [0.33, 0.66]) {
        const y = 16 + (h - 16) * f;
        sctx.beginPath();
        sctx.moveTo(0, y);
        sctx.lineTo(w, y);
        sctx.stroke();
      }
      sctx.beginPath();
      for (let i = 0; i < N; i++) {
        const [x, y] = xy(i);
        if (i) sctx.lineTo(x, y);
        else sctx.moveTo(x, y);
      }
      const line = new Path2D();
      for (let i = 0; i < N; i++) {
        const [x, y] = xy(i);
        if (i) line.lineTo(x, y);
        else line.moveTo(x, y);
      }
      sctx.lineTo(w, h);
      sctx.lineTo(xy(0)[0], h);
      sctx.closePath();
      const g = sctx.createLinearGradient(0, 16, 0, h);
      g.addColorStop(0, 'rgba(26,140,255,.38)');
      g.addColorStop(1, 'rgba(94,92,230,0)');
      sctx.fillStyle = g;
      sctx.fill();
      sctx.lineWidth = 1.6;
      sctx.strokeStyle = '#7aa8ff';
      sctx.stroke(line);
      const [x, y] = xy(N - 1);
      sctx.beginPath();
      sctx.arc(x, y, 3.5, 0, 2 * Math.PI);
      sctx.fillStyle = '#fff';
      sctx.fill();
    }

    function loop(now) {
      pending = null;
      if (!el.isConnected) return;
      const dt = Math.min(0.1, last ? (now - last) / 1000 : 0);
      last = now;
      step(dt);
      frame();
      spkT += dt;
      if (spkT > 0.5) {
        spkT = 0;
        sparkline();
      }
      pending = { raf: requestAnimationFrame(loop) };
    }

    function tick() {
      pending = null;
      if (!el.isConnected) return;
      step(0.5);
      frame();
      sparkline();
      pending = { timer: setTimeout(tick, 700) };
    }

    function start() {
      if (pending || !el.isConnected) return;
      last = 0;
      if (REDUCED) pending = { timer: setTimeout(tick, 700) };
      else pending = { raf: requestAnimationFrame(loop) };
    }

    function text(side, v) {
      if (!v) return;
      const s = q('[data-s="' + side + '"]');
      if (v.ic != null) s.querySelector('.pp-ic').innerHTML = icon(v.ic);
      const map = { k: '[data-k]', name: '[data-n]', sub: '[data-p]', ck: '[data-ck]', cnt: '[data-c]' };
      for (const key in map) if (v[key] != null) s.querySelector(map[key]).textContent = String(v[key]);
    }

    const hud = (k, v) => (q('[data-h="' + k + '"] b').textContent = v);

    const panel = {
      el,
      attach(h) {
        h.appendChild(el);
        // The observer measures after the next layout; measuring here would force one at once.
        if (!window.ResizeObserver) geometry();
        else if (!ro) {
          ro = new ResizeObserver(() => {
            const w = fig.clientWidth, hh = fig.clientHeight;
            if (w !== W || hh !== H) geometry();
          });
          ro.observe(fig);
        }
        start();
        return panel;
      },
      set(v) {
        v = v || {};
        if (v.dir) st.dir = v.dir;
        if (v.live != null) st.live = !!v.live;
        if (v.label != null) st.label = String(v.label);
        if (v.bps != null) st.bps = Number(v.bps) > 0 ? Number(v.bps) : 0;
        if (v.cc) st.cc = Number(v.cc) || st.cc;
        if (v.names) st.names = v.names;
        text('a', v.a);
        text('b', v.b);
        if ('tot' in v) {
          const tot = Number(v.tot) || 0, ld = Number(v.ld) || 0;
          const pct = Math.min(100, tot > 0 ? (ld / tot) * 100 : Number(v.pct) || 0);
          q('.pp-bar i').style.width = pct.toFixed(1) + '%';
          hud('d', size(ld) + (tot > 0 ? ' / ' + size(tot) : ''));
        }
        if ('avg' in v) avg = Number(v.avg) || 0;
        hud('s', st.live ? size(st.bps) + '/s' : avg > 0 ? size(avg) + '/s' : '—');
        if ('eta' in v) hud('e', typeof v.eta === 'number' ? time(v.eta) : String(v.eta));
        if ('thr' in v) hud('t', String(v.thr));
        if (!pending) frame();
        start();
        return panel;
      },
      arrive(count) {
        const n = Math.max(1, Math.min(3, count | 0));
        const u = st.dir === 'down' ? 0 : 1;
        for (let i = 0; i < n; i++) rings.push({ t: -0.25 * i, u });
        if (!REDUCED && el.animate) {
          // Through the animation interface: restarting a CSS animation needs a forced layout,
          // which would lay out the whole page below the panel on every arrival.
          const s = q('[data-s="' + (u ? 'b' : 'a') + '"]');
          s.animate([{ transform: 'scale(1)' }, { transform: 'scale(1.03)' }, { transform: 'scale(1)' }], {
            duration: 350,
            easing: 'cubic-bezier(.22,1,.36,1)',
          });
        }
      },
    };
    if (opts) {
      text('a', opts.a);
      text('b', opts.b);
    }
    if (host) panel.attach(host);
    return panel;
  }

  window.PIPE = { mount, warmParts };
})();
