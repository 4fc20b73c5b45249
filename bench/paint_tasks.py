"""Paints 100 task cards in the real window (stubbed task snapshots, no core work) and times the
first drawing and the redraws that each poll makes, layout included, against one frame (16.7 ms).

Run: dbus-run-session -- python3 bench/paint_tasks.py --app build-rel/app/src/shell/velantra [--rounds N]"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Harness, wait_until  # noqa: E402

SCRIPT = """
const n = arguments[0], rounds = arguments[1];
const snap = (round) => Array.from({length: n}, (_, i) => ({
  id: n - i, kind: ['up', 'zipup', 'split', 'down', 'sync'][i % 5], title: 'Tác vụ số ' + i, dest: 'Drive › Thư mục ' + i,
  st: i < 10 ? 'running' : i < 20 ? 'paused' : i < 30 ? 'queued' : 'done', stage: 'Đang gửi tệp ' + (round + i),
  total: 1e9, done: Math.min(1e9, (round + 1) * 1e7 + i), files: 500, ok: round + i, err: i % 3, skip: 0,
  limit: 8, active: 4, auto: i % 2 === 0, bps: 5e6 + round, secs: 60 + round, log: ['dòng ' + round], fails: [],
  cur: ['a/b.jpg'], result: '', made: [], made_n: 0, shared: ''}));
showApp(); nav(); go('tasks');
const first = [], again = [];
for (let r = 0; r < rounds; r++) {
  $('#view').innerHTML = '';
  S.tasks = snap(0);
  let t0 = performance.now(); paintTasks(); document.body.offsetHeight; first.push(performance.now() - t0);
  S.tasks = snap(r + 1);
  t0 = performance.now(); paintTasks(); document.body.offsetHeight; again.push(performance.now() - t0);
}
return [first, again, document.querySelectorAll('.task').length];
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--cards", type=int, default=100)
    a = ap.parse_args()
    h = Harness(os.path.abspath(a.app))
    try:
        s = h.session
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the page")
        first, again, cards = s.run(SCRIPT, a.cards, a.rounds)
        assert cards == a.cards, cards
        for name, v in (("first drawing", first), ("redraw after a poll", again)):
            m = statistics.median(v)
            print(f"{name:22} median {m:6.2f} ms  max {max(v):6.2f} ms  ({m / 16.7:.2f} of a 16.7 ms frame)")
    finally:
        h.close()


if __name__ == "__main__":
    main()
