"""Paints 100 task cards in the real window (stubbed task snapshots, no core work) and times it,
layout included, against one frame (16.7 ms):
- opening the list: the work of each frame until every card is drawn (a long list is drawn a
  screenful per frame), the first frame and the number of frames;
- the redraw a poll makes once every card is there, when the running tasks move (what a real poll
  brings: ended tasks do not change) and when every card changes at once.

Run: dbus-run-session -- python3 bench/paint_tasks.py --app build-rel/app/src/shell/velantra [--rounds N]"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Harness, wait_until  # noqa: E402

SCRIPT = """
const [n, rounds, done] = arguments;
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
showApp(); nav(); go('tasks');
const real = paintTasks;
let calls = [];
paintTasks = function () {
  const t0 = performance.now();
  real();
  document.body.offsetHeight;
  calls.push(performance.now() - t0);
};
const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
(async () => {
  const open = [], live = [], all = [];
  for (let r = 0; r < rounds; r++) {
    $('#view').innerHTML = '';
    await frame();
    S.tasks = snap(0, true);
    calls = [];
    paintTasks();
    while (document.querySelectorAll('.task').length < n) await frame();
    await frame();
    open.push(calls.slice());
    for (const [list, every] of [[live, false], [all, true]]) {
      S.tasks = snap(r + 1, every);
      const t0 = performance.now();
      real();
      document.body.offsetHeight;
      list.push(performance.now() - t0);
      S.tasks = snap(0, true);
      real();
      await frame();
    }
  }
  done([open, live, all, document.querySelectorAll('.task').length]);
})();
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--cards", type=int, default=100)
    a = ap.parse_args()
    h = Harness(os.path.abspath(a.app))
    try:
        s = h.session
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the page")
        s.cmd("POST", "/timeouts", {"script": 600000})
        open_, live, every, cards = s.run_async(SCRIPT, a.cards, a.rounds)
        assert cards == a.cards, cards
        budget = 16.7
        firsts = [o[0] for o in open_]
        worst = [max(o) for o in open_]
        frames = [len(o) for o in open_]
        rows = (
            ("opening: first frame", firsts),
            ("opening: worst frame", worst),
            ("poll, running move", live),
            ("poll, every card", every),
        )
        for name, v in rows:
            m = statistics.median(v)
            print(f"{name:22} median {m:6.2f} ms  max {max(v):6.2f} ms  ({m / budget:.2f} of a {budget} ms frame)")
        print(f"opening takes {statistics.median(frames)} frames for {a.cards} cards (median)")
    finally:
        h.close()


if __name__ == "__main__":
    main()
