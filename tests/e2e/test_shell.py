"""The window shell around the page: the page's alert and confirm as the toolkit's own boxes,
links that ask for a new window handed to the desktop's launcher, a layout that keeps long
paths and links inside the window, and the desktop's dark mode from the first frame.

Run: python3 test_shell.py --app PATH/velantra --out DIR [--portal PATH/velantra-desktop-portal]
[unittest names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver import Harness, run_tests, wait_until

APP = None
OUT = None
PORTAL = None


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


class Toasts(ShellTest):
    def test_a_stack_of_long_toasts_stays_inside_the_window(self):
        s = self.s
        name = "Báo cáo tài chính tổng hợp quý IV năm 2026 của chi nhánh miền Nam gửi ban giám đốc (bản cuối cùng đã duyệt)"
        look = ("const st = document.getElementById('toast'), ts = [...st.children], b = st.getBoundingClientRect();"
                "return {n: ts.length, bottom: b.bottom, H: innerHeight, newest: ts[ts.length - 1].getBoundingClientRect().bottom,"
                " lines: ts.map(t => { const sp = t.querySelector('span');"
                "   return sp.getBoundingClientRect().height / parseFloat(getComputedStyle(sp).lineHeight); }),"
                " whole: ts.every(t => t.querySelector('span').title === t.querySelector('span').textContent),"
                " through: ts.every(t => { const r = t.getBoundingClientRect();"
                "   const at = document.elementFromPoint((r.left + r.right) / 2, Math.min(r.bottom, innerHeight) - 4);"
                "   return !at || !st.contains(at); })};")
        theme = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        for width, height in ((900, 600), (1180, 760)):
            with self.subTest(width=width, height=height):
                s.cmd("POST", "/window/rect", {"width": width, "height": height})
                wait_until(lambda: s.run("return [innerWidth, innerHeight];") == [width, height], 10, what="the window's size")
                # More at once than the window holds, each held while the test looks (a slow machine takes
                # longer than their seconds).
                s.run("document.querySelectorAll('#toast > div').forEach(d => Element.prototype.remove.call(d));"
                      "for (let i = 1; i <= 7; i++) { toast('Không tải lên được “' + arguments[0] + ' ' + i + '.xlsx”: "
                      "máy chủ không trả lời sau nhiều lần thử, hãy kiểm tra kết nối rồi chạy lại tác vụ.', i % 2 ? true : 'warn');"
                      "  document.getElementById('toast').lastElementChild.remove = () => {}; }"
                      "return null;", name)
                wait_until(lambda: s.run("return [...document.querySelectorAll('#toast > div')].every(d => !d.getAnimations().length);"),
                           5, what="the toasts in place")
                r = s.run(look)
                self.assertEqual(r["n"], 7)
                self.assertLessEqual(r["bottom"], r["H"] + 0.5, "the stack ends inside the window")
                self.assertLessEqual(r["newest"], r["H"] + 0.5, "the newest toast is in sight")
                self.assertTrue(all(n <= 4.05 for n in r["lines"]), r["lines"])
                self.assertTrue(r["whole"], "each toast's whole text is its title")
                self.assertTrue(r["through"], "clicks pass through the stack")
                try:  # for a person to look at; a driver too busy to take it fails nothing
                    s.screenshot(os.path.join(OUT, f"shell-toasts-{width}-{theme}.png"))
                except Exception as e:  # noqa: BLE001
                    print("no screenshot:", e)


class DarkAtStart(unittest.TestCase):
    """A desktop that prefers dark before the window opens, with the settings portal of Debian 12
    (interface version 1: Read, no ReadOne) on a bus of its own: already running, or started by
    the bus when the window first asks for it."""

    def bus(self, tmp, activatable):
        services = os.path.join(tmp, "services")
        os.makedirs(services)
        if activatable:
            with open(os.path.join(services, "org.freedesktop.portal.Desktop.service"), "w") as f:
                f.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\n"
                        f"Exec={PORTAL} 1 {os.path.join(tmp, 'calls.txt')}\n")
        conf = os.path.join(tmp, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f"<busconfig><type>session</type><listen>unix:tmpdir={tmp}</listen><auth>EXTERNAL</auth>"
                    f"<servicedir>{services}</servicedir><policy context=\"default\">"
                    '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>'
                    "</policy></busconfig>\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.addCleanup(lambda: (daemon.terminate(), daemon.wait(10), daemon.stdout.close()))
        address = daemon.stdout.readline().strip()
        self.assertTrue(address, "the private bus did not start")
        return address

    def test_the_page_is_dark_from_the_start(self):
        if not PORTAL:
            self.skipTest("no stand-in portal given (--portal)")
        for activatable in (False, True):
            with self.subTest(started_by_the_bus=activatable):
                tmp = tempfile.mkdtemp(prefix="velantra-desk-")
                self.addCleanup(shutil.rmtree, tmp, True)
                calls = os.path.join(tmp, "calls.txt")
                address = self.bus(tmp, activatable)
                if not activatable:
                    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
                    portal = subprocess.Popen([PORTAL, "1", calls], stdout=subprocess.PIPE, text=True,
                                              env=dict(env, DBUS_SESSION_BUS_ADDRESS=address))
                    self.addCleanup(lambda p=portal: (p.terminate(), p.wait(10), p.stdout.close()))
                    self.assertEqual(portal.stdout.readline().strip(), "ready")
                h = Harness(APP, {"DBUS_SESSION_BUS_ADDRESS": address})
                try:
                    s = h.session
                    wait_until(lambda: page_ready(s), 30, what="the page")
                    # Nothing changes on the desktop after the start: only the first read can
                    # make the page dark.
                    wait_until(lambda: s.run("return matchMedia('(prefers-color-scheme: dark)').matches;"), 10,
                               what="the dark page")
                    with open(calls) as f:
                        self.assertIn("Read", f.read().split())
                    if activatable:
                        s.screenshot(os.path.join(OUT, "shell-dark-at-start.png"))
                finally:
                    h.close()


if __name__ == "__main__":
    run_tests(sys.modules[__name__], standin=False)
