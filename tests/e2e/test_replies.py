"""Late answers in the real window against velantra-standin: commands that wait on Drive for a long
time while the page is quiet, answered after quicker ones, each once and with its own answer, and
the program alive throughout.

Run: python3 test_replies.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import json
import os
import sys
import time
import unittest
import urllib.request

from test_drive import Standin
from webdriver import Harness, run_tests, wait_until

APP = STANDIN = OUT = None

RATE_LIMITED = "Google báo lỗi 429: Rate Limit Exceeded"


class LateAnswers(unittest.TestCase):
    def setUp(self):
        self.standin = Standin(STANDIN)
        self.addCleanup(self.standin.close)
        self.h = Harness(APP, dict(self.standin.env))
        self.addCleanup(self.h.close)
        s = self.s = self.h.session
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the sign-in screen")
        s.click("#lgo")
        wait_until(lambda: s.run("return !document.getElementById('app').hidden && !!S.me;"), 30, what="sign-in")
        # Every message the page sends is noted with its time, so a test can show that the page
        # stayed quiet while a call waited; calls started with start() keep what they got.
        s.run("window.__sent = [];"
              "const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velantra);"
              "const send = proto.postMessage;"
              "proto.postMessage = function (text) { window.__sent.push(Date.now()); return send.call(this, text); };"
              "window.__calls = {};"
              "return null;")
        self.ended = {}  # tag -> when its answer was seen

    # ---- helpers ----

    def drive(self, path, body=None):
        req = urllib.request.Request(self.standin.env["VELANTRA_DRIVE_BASE"] + path,
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            data = r.read()
            return json.loads(data) if data else None

    def fault(self, **f):
        self.drive("/_test/fault", f)

    def item_id(self, name):
        return next(i["id"] for i in self.drive("/_test/state")["items"] if i["name"] == name)

    def start(self, tag, cmd, args):
        """Sends a command through the page's bridge without waiting for it."""
        self.s.run("const [tag, cmd, args] = arguments; const calls = window.__calls;"
                   "calls[tag] = { answers: [] };"
                   "window.__VELANTRA__.core.invoke(cmd, args).then("
                   "  v => calls[tag].answers.push(['ok', v]), e => calls[tag].answers.push(['err', e, typeof e]));"
                   "return null;", tag, cmd, args)

    def answers(self, tag):
        return self.s.run("return window.__calls[arguments[0]].answers;", tag)

    def answer(self, tag, timeout):
        """The one answer of a call started with start(), waited for."""
        got = wait_until(lambda: self.answers(tag), timeout, step=0.5, what=f"the answer of {tag}")
        self.ended.setdefault(tag, time.monotonic())
        return got[0]

    def alive(self):
        pid = self.h.app_pid()
        self.assertIsNotNone(pid)
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        self.assertNotIn(state, ("Z", "X"), "the program ended")

    def quick_three(self, label):
        s = self.s
        self.assertEqual(s.invoke("tasks"), ["ok", []])
        kind, folder = s.invoke("drive_mkdir", {"k": "g1", "parent": "root", "name": label})
        self.assertEqual(kind, "ok", folder)
        self.assertIn(folder, {i["id"] for i in self.drive("/_test/state")["items"] if i["name"] == label})
        kind, boot = s.invoke("boot")
        self.assertEqual((kind, boot["ver"], boot["signed"]), ("ok", "1.2.0", True))

    def quiet_since(self, t_ms):
        return self.s.run("return window.__sent.filter(t => t > arguments[0]).length;", t_ms)

    # ---- tests ----

    def test_answers_held_past_a_quiet_page(self):
        """A call held 40 s with no message from the page for its first 25 s, then three quick calls,
        then the held answer, round after round: a read made to wait, and a delete refused with 429
        after a slow wait."""
        s = self.s
        kind, _ = s.invoke("fm_trash", {"k": "g1", "ids": [self.item_id("Ghi chú.txt")]})
        self.assertEqual(kind, "ok")
        trashed = self.item_id("Ghi chú.txt")
        for n in range(6):
            tag = f"held{n}"
            if n % 2 == 0:
                self.fault(method="GET", path="/drive/v3/about", delay_ms=42000)
                start = time.monotonic()
                self.start(tag, "drive_quota", {"k": "g1"})
            else:
                # Six refusals, each after 2 s, between the client's own waits of 1 to 16 s.
                self.fault(method="DELETE", path="/drive/v3/files/", status=429, times=6, delay_ms=2000)
                start = time.monotonic()
                self.start(tag, "fm_delete", {"k": "g1", "ids": [trashed]})
            sent_at = s.run("return window.__sent[window.__sent.length - 1];")
            time.sleep(26)
            self.assertEqual(self.quiet_since(sent_at), 0, "the page sent a message while the call waited")
            self.assertEqual(self.answers(tag), [], "the held call was answered early")
            self.quick_three(f"Vòng {n}")
            got = self.answer(tag, 60)
            self.assertGreaterEqual(time.monotonic() - start, 40)
            if n % 2 == 0:
                self.assertEqual(got[0], "ok", got)
                self.assertEqual(len(got[1]), 2)
            else:
                self.assertEqual(got, ["err", RATE_LIMITED, "string"])
            time.sleep(1)
            self.assertEqual(len(self.answers(tag)), 1)
            self.alive()
        # The file refused every time is still there, in the trash.
        self.assertIn(trashed, {i["id"] for i in self.drive("/_test/state")["items"] if i["trashed"]})
        self.assertEqual(s.invoke("tasks"), ["ok", []])

    def test_rate_limit_storms_with_a_quick_call_inside(self):
        """Delete refused with 429 until the client gives up (31 s of waits), a quick call 12 s into
        the storm, three quick calls, the same storm again: every call answered once, with its own
        answer, the quick ones first."""
        s = self.s
        kind, _ = s.invoke("fm_trash", {"k": "g1", "ids": [self.item_id("Ghi chú.txt")]})
        self.assertEqual(kind, "ok")
        trashed = self.item_id("Ghi chú.txt")
        for n in range(2):
            storm, inside = f"storm{n}", f"inside{n}"
            self.fault(method="DELETE", path="/drive/v3/files/", status=429, times=6)
            self.start(storm, "fm_delete", {"k": "g1", "ids": [trashed]})
            time.sleep(12)
            self.start(inside, "drive_mkdir", {"k": "g1", "parent": "root", "name": f"Giữa cơn {n}"})
            got = self.answer(inside, 20)
            self.assertEqual(got[0], "ok", got)
            self.assertIn(got[1], {i["id"] for i in self.drive("/_test/state")["items"] if i["name"] == f"Giữa cơn {n}"})
            self.assertEqual(self.answers(storm), [])
            self.assertEqual(self.answer(storm, 60), ["err", RATE_LIMITED, "string"])
            self.assertLess(self.ended[inside], self.ended[storm])
            time.sleep(1)
            self.assertEqual([len(self.answers(t)) for t in (storm, inside)], [1, 1])
            self.alive()
            if n == 0:
                self.quick_three("Sau cơn")
        self.assertEqual(s.invoke("tasks"), ["ok", []])


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
