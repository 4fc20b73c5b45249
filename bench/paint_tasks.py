"""Paints 100 task cards in the real window (stubbed task snapshots, no core work) and times it,
layout included, against one frame (16.7 ms). A frame's work is every drawing call of the list
in that frame (the list's own paint and the cards it fills as they come near the window):
- opening the list: the first frame, the worst frame and the number of frames with drawing; and,
  painting included, how long until the next frame (the list is on the screen) and the longest
  gap between the first ten frames after it (a stall the person sees, such as the panel's first
  canvas drawing). The first opening in the process is reported on its own ("cold": styles,
  canvases and code used for the first time); the other rows are medians of the later rounds
  ("warm"), so the first opening neither hides in nor inflates them. New processes that open a
  one-card list, in turn with ones that open the whole list (--cold-runs), show how much of the
  first opening the cards themselves cost. The list first opens 2.5 s after the window shows,
  as after a sign-in, so the page's idle warm-up (its fonts looked up unseen) has run;
  --no-warm-up switches that off, for the cost of an opening right away;
- the redraw a poll makes once the list is open, when the running tasks move (what a real poll
  brings: ended tasks do not change) and when every card changes at once; and, painting
  included, how long until the next frame (the change is on the screen);
- scrolling the list after every card changed, one screen per frame to the end: the worst frame
  (cards written as they come near). After it every card must show its task's latest stage;
- with the list open at the top, the median interval between frames (painting included: the
  only figure here that counts what the window draws, not just the script, style and layout), and
  how long a one-word change of the view's subtitle takes to reach the screen (the floor under the
  opening's "on the screen").

Run: dbus-run-session -- python3 bench/paint_tasks.py --app build-rel/app/src/shell/velantra [--rounds N] [--cold-runs N]"""
import argparse
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Harness, wait_until  # noqa: E402

SCRIPT = """
const [n, rounds, warmUp, done] = arguments;
const snap = (round, all) => Array.from({length: n}, (_, i) => {
  const live = i < 10, r = all || live ? round : 0;
  return {
  id: n - i, kind: ['up', 'zipup', 'split', 'down', 'sync'][i % 5], title: 'Tác vụ số ' + i, dest: 'Drive › Thư mục ' + i,
  st: i < 10 ? 'running' : i < 20 ? 'paused' : i < 30 ? 'queued' : 'done', stage: 'Đang gửi tệp ' + (r + i),
  total: 1e9, done: Math.min(1e9, (r + 1) * 1e7 + i), files: 500, ok: r + i, err: i % 3, skip: 0,
  limit: 8, active: 4, auto: i % 2 === 0, bps: 5e6 + r, secs: 60 + r, log: ['dòng ' + r], fails: [],
  cur: ['a/b.jpg'], result: '', made: [], made_n: 0, shared: ''};
});
// The stubbed list stays as it is: the page's own polls would replace it with the core's.
pollTasks = async () => {};
if (!warmUp) warmed = true;
showApp(); nav(); go('tasks');
const view = $('#view');
// Every drawing call is timed with the layout it causes, and counted to the frame it ran in.
let fno = 0, calls = [];
(function tick() { fno++; requestAnimationFrame(tick); })();
const timed = (f) => function (...a) {
  const t0 = performance.now();
  f.apply(this, a);
  document.body.offsetHeight;
  calls.push([fno, performance.now() - t0]);
};
const real = paintTasks;
paintTasks = timed(real);
nearCards = timed(nearCards);
const perFrame = (list) => {
  const m = new Map();
  for (const [f, d] of list) m.set(f, (m.get(f) || 0) + d);
  return [...m.values()];
};
const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
// Until no drawing happened for three frames.
const settle = async () => {
  for (let idle = 0; idle < 3; ) {
    const k = calls.length;
    await frame();
    idle = calls.length === k ? idle + 1 : 0;
  }
};
(async () => {
  // The list opens in a window that has been showing a while, as after a sign-in: the window's
  // own first drawing (an empty view) is done and painted, and the idle warm-up has run.
  for (let t = performance.now(); performance.now() - t < 2500; ) await frame();
  const open = [], shown = [], stall = [], live = [], all = [], scroll = [], liveShown = [], allShown = [];
  let wrong = 0;
  for (let r = 0; r < rounds; r++) {
    view.innerHTML = '';
    await frame();
    S.tasks = snap(0, true);
    calls = [];
    const t0 = performance.now();
    tasksView();
    const gaps = [];
    for (let i = 0, tp = t0; i < 10; i++) {
      await frame();
      const now = performance.now();
      gaps.push(now - tp);
      tp = now;
    }
    await settle();
    open.push(perFrame(calls));
    shown.push(gaps[0]);
    stall.push(Math.max(...gaps));
    for (const [list, shownList, every] of [[live, liveShown, false], [all, allShown, true]]) {
      S.tasks = snap(r + 1, every);
      const t0 = performance.now();
      real();
      document.body.offsetHeight;
      list.push(performance.now() - t0);
      await frame();
      shownList.push(performance.now() - t0);
      await settle();
      if (every) break;
      S.tasks = snap(0, true);
      real();
      await settle();
    }
    // Every card changed: scroll to the end a screen per frame, each card written as it comes.
    calls = [];
    while (view.scrollTop + view.clientHeight < view.scrollHeight - 1) {
      const t0 = performance.now();
      view.scrollTop += view.clientHeight;
      document.body.offsetHeight;
      calls.push([fno, performance.now() - t0]);
      await frame();
    }
    await settle();
    scroll.push(Math.max(...perFrame(calls)));
    const cards = document.querySelectorAll('.task');
    S.tasks.forEach((t, i) => {
      if (!cards[i] || cards[i].id !== 't' + t.id || cards[i].querySelector('[data-p="stage"]').textContent !== t.stage) wrong++;
    });
  }
  // What the window itself manages with the list open at the top (painting and the panel's
  // animation included): the median interval between frames over two seconds.
  view.scrollTop = 0;
  await settle();
  const gaps = [];
  for (let t = performance.now(), t0 = t; t - t0 < 2000; ) {
    await frame();
    const now = performance.now();
    gaps.push(now - t);
    t = now;
  }
  // The floor under "on the screen": a one-word change of the view's subtitle, list open, until
  // the next frame (what the window's painting costs for any change at all).
  const floor = [];
  const sub = $('#vs');
  for (let i = 0; i < 10; i++) {
    for (let k = 0; k < 4; k++) await frame();
    const t0 = performance.now();
    sub.textContent += ' ';
    document.body.offsetHeight;
    await frame();
    floor.push(performance.now() - t0);
  }
  done(JSON.stringify([open, shown, stall, live, all, scroll, document.querySelectorAll('.task').length, wrong, gaps,
    typeof warmTasks === 'function', floor, liveShown, allShown]));
})();
"""


def measure(app, cards, rounds, warm_up):
    """One process: the script's figures for `cards` cards over `rounds` openings."""
    h = Harness(os.path.abspath(app))
    try:
        s = h.session
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the page")
        s.cmd("POST", "/timeouts", {"script": 900000})
        r = json.loads(s.cmd("POST", "/execute/async", {"script": SCRIPT, "args": [cards, rounds, warm_up]}, timeout=900))
    finally:
        h.close()
    assert r[6] == cards, r[6]
    assert r[7] == 0, f"{r[7]} cards did not show their task's latest stage after scrolling"
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cards", type=int, default=100)
    ap.add_argument("--no-warm-up", action="store_true", help="switch off the page's idle warm-up")
    ap.add_argument("--cold-runs", type=int, default=3,
                    help="new processes that open the list once, with one card and with all, in turn")
    a = ap.parse_args()
    # The first opening in a process pays for what the engine does the first time (code, styles,
    # the compositor's first drawing of the panel), whatever the list holds: new processes opening
    # a one-card list, in turn with ones opening the whole list, show what the cards add to it.
    cold = {1: [], a.cards: []}
    for _ in range(a.cold_runs):
        for n in cold:
            r = measure(a.app, n, 1, not a.no_warm_up)
            cold[n].append((r[0][0][0], r[1][0]))
    open_, shown, stall, live, every, scroll, cards, wrong, gaps, has_warm_up, floor, live_shown, every_shown = measure(
        a.app, a.cards, a.rounds, not a.no_warm_up)
    budget = 16.7
    print("load average " + " ".join(open("/proc/loadavg").read().split()[:3]))
    firsts = [o[0] for o in open_]
    worst = [max(o) for o in open_]
    frames = [len(o) for o in open_]
    # Round 1 opens the list for the first time in the process: its own line, never in a median.
    print("idle warm-up: " + ("none in this build" if not has_warm_up else "switched off" if a.no_warm_up
                              else "ran before the first opening"))
    print(f"first opening in the process (cold): first frame {firsts[0]:.2f} ms, worst frame {worst[0]:.2f} ms "
          f"(script, style, layout); on the screen after {shown[0]:.1f} ms, longest gap between its "
          f"first ten frames {stall[0]:.1f} ms (painting included)")
    for n, runs in cold.items():
        if runs:
            print(f"first opening in a new process, {n} card{'s' if n > 1 else ''}, median of {len(runs)}: first frame "
                  f"{statistics.median(f for f, _ in runs):.2f} ms, on the screen after "
                  f"{statistics.median(o for _, o in runs):.1f} ms")
    warm = slice(1, None) if a.rounds > 1 else slice(None)
    print(f"later rounds (warm), {len(firsts[warm])} of them:")
    rows = (
        ("opening: first frame", firsts),
        ("opening: worst frame", worst),
        ("poll, running move", live),
        ("poll, every card", every),
        ("scroll: worst frame", scroll),
    )
    for name, v in rows:
        v = v[warm]
        m = statistics.median(v)
        print(f"{name:22} median {m:6.2f} ms  max {max(v):6.2f} ms  ({m / budget:.2f} of a {budget} ms frame)")
    for name, v in (("opening: on screen", shown), ("opening: longest gap", stall),
                    ("poll, running: screen", live_shown), ("poll, every: screen", every_shown)):
        v = v[warm]
        print(f"{name:22} median {statistics.median(v):6.1f} ms  max {max(v):6.1f} ms  (painting included)")
    print(f"{'one-word change':22} median {statistics.median(floor):6.1f} ms  max {max(floor):6.1f} ms  "
          "(list open, until the next frame: the floor under \"on screen\")")
    print(f"opening draws in {statistics.median(frames[warm])} frames for {a.cards} cards (median)")
    print(f"frames with the list open (painting included): median interval {statistics.median(gaps):.1f} ms")


if __name__ == "__main__":
    main()
