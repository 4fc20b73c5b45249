"""The window shell around the page: the page's alert and confirm as the toolkit's own boxes,
links that ask for a new window handed to the desktop's launcher, and a layout that keeps long
paths and links inside the window.

Run: python3 test_shell.py --app PATH/velantra --out DIR [unittest names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import os
import shutil
import sys
import tempfile
import time
import unittest

from webdriver import Harness, run_tests, wait_until

APP = None
OUT = None


def page_ready(s):
    return s.run("const l = document.getElementById('login'); return !!l && !l.hidden;")


class ShellTest(unittest.TestCase):
    env = {}

    def setUp(self):
        self.h = Harness(APP, self.env)
        self.s = self.h.session
        wait_until(lambda: page_ready(self.s), 30, what="the page")

    def tearDown(self):
        self.h.close()


class ScriptDialogs(ShellTest):
    def test_alert_and_confirm_wait_for_the_users_answer(self):
        s = self.s
        for answer, want in (("accept", True), ("dismiss", False)):
            s.run("window.__ans = 'pending';"
                  "setTimeout(() => { window.__ans = confirm('Xoá mục này?'); }, 0); return null;")
            text = wait_until(lambda: s.cmd("GET", "/alert/text"), 15, what="the confirm box")
            self.assertEqual(text, "Xoá mục này?")
            s.cmd("POST", f"/alert/{answer}", {})
            got = wait_until(lambda: [v for v in [s.run("return window.__ans;")] if v != "pending"], 10,
                             what="the confirm answer")
            self.assertEqual(got, [want], answer)

        s.run("window.__after = false; setTimeout(() => { alert('Đã xong'); window.__after = true; }, 0);"
              "return null;")
        # The page waits while the box is open: no script runs until it is answered.
        self.assertEqual(wait_until(lambda: s.cmd("GET", "/alert/text"), 15, what="the alert box"), "Đã xong")
        s.cmd("POST", "/alert/accept", {})
        wait_until(lambda: s.run("return window.__after;"), 10, what="the page to go on")


class OutsideLinks(ShellTest):
    """A desktop whose only handler for web, mail and phone links records what it was given."""

    def setUp(self):
        self.desk = tempfile.mkdtemp(prefix="velantra-desk-")
        self.launched = os.path.join(self.desk, "launched.txt")
        probe = os.path.join(self.desk, "probe.sh")
        with open(probe, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s:%s\\n" "$#" "$1" >> "{self.launched}"\n')
        os.chmod(probe, 0o755)
        os.makedirs(os.path.join(self.desk, "applications"))
        kinds = ["x-scheme-handler/" + k for k in ("http", "https", "mailto", "tel", "file")]
        with open(os.path.join(self.desk, "applications", "vel-probe.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe\nNoDisplay=true\n"
                    f"Exec={probe} %u\nMimeType={';'.join(kinds)};\n")
        with open(os.path.join(self.desk, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{k}=vel-probe.desktop\n" for k in kinds))
        self.env = {"XDG_DATA_DIRS": f"{self.desk}:/usr/local/share:/usr/share", "XDG_CONFIG_DIRS": self.desk}
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.desk, ignore_errors=True)

    def lines(self):
        try:
            with open(self.launched) as f:
                return sorted(f.read().splitlines())
        except OSError:
            return []

    def test_new_window_clicks_reach_the_launcher_as_one_argument(self):
        s = self.s
        s.run("const links = arguments[0]; const box = document.createElement('div');"
              "box.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99;display:flex;gap:12px;"
              "background:#fff;padding:8px';"
              "for (const [id, href, blank] of links) { const a = document.createElement('a');"
              "  a.id = id; a.href = href; a.textContent = id; if (blank) a.target = '_blank'; box.appendChild(a); }"
              "document.body.appendChild(box); return null;",
              [["web", "https://example.com/a?b=1&c=2 x", True], ["mail", "mailto:ai@example.com", True],
               ["file", "file:///etc/hosts", True], ["plain", "https://example.com/plain", False],
               ["tel", "tel:+84123456", True]])
        for link in ("file", "plain", "web", "mail", "tel"):
            s.click("#" + link)
        want = sorted(["1:https://example.com/a?b=1&c=2%20x", "1:mailto:ai@example.com", "1:tel:+84123456"])
        wait_until(lambda: len(self.lines()) >= 3, 15, what="the launcher")
        time.sleep(0.5)  # anything wrongly launched would have arrived by now
        self.assertEqual(self.lines(), want)
        self.assertEqual(s.run("return location.href;"), "velantra://app/index.html")


class Layout(ShellTest):
    def test_long_paths_and_links_stay_inside_the_window(self):
        s = self.s
        path = "/media/nas/" + "/".join(f"Thư mục ảnh gia đình {i:02d}" for i in range(12))
        path = (path + "/" + "x" * 300)[:300]
        self.assertEqual(len(path), 300)
        # The application's frame with two cards side by side, each showing the long path as the
        # views do: a picked-path row and a destination line.
        s.run("const p = arguments[0];"
              "document.getElementById('login').hidden = true; document.getElementById('app').hidden = false;"
              "document.getElementById('vt').textContent = 'Tải lên';"
              "const v = document.getElementById('view'); v.innerHTML = '';"
              "const g = document.createElement('div'); g.className = 'grid2';"
              "for (const t of ['Nguồn', 'Nơi lưu']) { const c = document.createElement('div'); c.className = 'card';"
              "  const h = document.createElement('h3'); h.textContent = t; c.appendChild(h);"
              "  const row = document.createElement('div'); row.className = 'pi';"
              "  const sp = document.createElement('span'); sp.className = 'p'; sp.textContent = p;"
              "  row.appendChild(sp); c.appendChild(row);"
              "  const d = document.createElement('div'); d.className = 'target';"
              "  const b = document.createElement('b'); b.textContent = p; d.appendChild(b); c.appendChild(d);"
              "  g.appendChild(c); }"
              "v.appendChild(g);"
              "toast('Đã chia sẻ: https://drive.google.com/drive/folders/' + 'A'.repeat(280), false);"
              "return null;", path)
        time.sleep(0.5)
        width, scroll, wide, cards = s.run(
            "const W = window.innerWidth, bad = [];"
            "for (const e of document.querySelectorAll('body *')) { const r = e.getBoundingClientRect();"
            "  if (r.width > 0 && (r.left < -0.5 || r.right > W + 0.5)) bad.push(e.tagName + '.' + e.className +"
            "    ' ' + Math.round(r.left) + '..' + Math.round(r.right)); }"
            "const cs = [...document.querySelectorAll('.grid2 > .card')].map(c => c.getBoundingClientRect());"
            "return [W, document.documentElement.scrollWidth, bad, cs.map(r => [Math.round(r.left), Math.round(r.right)])];")
        self.assertEqual(width, 1180)
        self.assertLessEqual(scroll, width)
        self.assertEqual(wide, [])
        self.assertEqual(len(cards), 2)
        self.assertLess(cards[0][1], cards[1][0], "two columns side by side")
        try:  # for a person to look at; a driver too busy to take it fails nothing
            s.screenshot(os.path.join(OUT, f"shell-layout-{self.__class__.__name__.lower()}.png"))
        except Exception as e:  # noqa: BLE001
            print("no screenshot:", e)


class LayoutDark(Layout):
    env = {"GTK_THEME": "Adwaita:dark"}


if __name__ == "__main__":
    run_tests(sys.modules[__name__], standin=False)
