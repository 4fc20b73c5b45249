"""The settings view and the update notice in the real window, against velantra-standin.

Run: python3 test_settings.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from webdriver import Harness, run_tests, wait_until

APP = STANDIN = OUT = None

NEWER = {"v": "1.3.0", "date": "2026-06-01", "notes": "Sửa <b>lỗi</b> khi nén",
         "mac": {"f": "app/Velantra-1.3.0.dmg", "size": 52428800, "sha256": "a" * 64}}


class Standin:
    """velantra-standin on a free port, serving `manifest` as the update manifest."""

    def __init__(self, manifest):
        self.dir = tempfile.mkdtemp(prefix="velantra-standin-")
        self.manifest = os.path.join(self.dir, "app.json")
        self.set_manifest(manifest)
        self.p = subprocess.Popen([STANDIN, "--manifest", self.manifest], stdout=subprocess.PIPE, text=True)
        self.env = {}
        while len(self.env) < 3:
            k, _, v = self.p.stdout.readline().strip().partition("=")
            if k.startswith("VELANTRA_"):
                self.env[k] = v

    def set_manifest(self, m):
        with open(self.manifest, "w") as f:
            json.dump(m, f)

    def close(self):
        self.p.terminate()
        self.p.wait(10)


class SettingsTest(unittest.TestCase):
    manifest = {"v": "1.2.0"}
    env = {}

    def setUp(self):
        self.srv = Standin(self.manifest)
        self.pick = tempfile.mkdtemp(prefix="velantra-tmp-pick-")
        env = dict(self.srv.env, VELANTRA_TEST_KEYCHAIN="memory", VELANTRA_TEST_PICK=self.pick)
        env.update(self.env)
        self.h = Harness(APP, env)
        self.s = self.h.session
        s = self.s
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the sign-in screen")
        s.click("#lgo")
        wait_until(lambda: s.run("return !document.getElementById('app').hidden && !!S.me;"), 30, what="sign-in")

    def tearDown(self):
        self.h.close()
        self.srv.close()

    def cfg_file(self):
        """The stored record; none yet until the first save."""
        try:
            with open(os.path.join(self.h.tmp, "data", "vn.marbeck.velantra", "cfg.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def open_settings(self):
        self.s.click('#nav [data-v="set"]')
        wait_until(lambda: self.s.run("return !!document.getElementById('s_thr');"), what="the settings view")

    def change(self, css, value=None, check=None):
        """Sets a control as a user would and fires its change event."""
        self.s.run("const e = document.querySelector(arguments[0]);"
                   "if (arguments[1] !== null) e.value = arguments[1];"
                   "if (arguments[2] !== null) e.checked = arguments[2];"
                   "e.dispatchEvent(new Event('change', {bubbles: true})); return null;", css, value, check)

    def saved(self, key, want):
        return wait_until(lambda: self.cfg_file().get(key) == want, 10, what=f"{key} = {want!r} in cfg.json")

    def shot(self, name):
        dark = "dark" if "dark" in os.environ.get("GTK_THEME", "") + self.env.get("GTK_THEME", "") else "light"
        self.s.screenshot(os.path.join(OUT, f"{name}-{dark}.png"))


class SettingsSave(SettingsTest):
    def test_every_control_lands_in_cfg_json(self):
        s = self.s
        self.open_settings()
        self.assertEqual(s.run("return [...document.querySelectorAll('#s_thr option')].map(o => o.value);"),
                         ["4", "8", "16", "32"])
        steps = [
            ("#s_auto", None, False, "auto_threads", False),
            ("#s_thr", "16", None, "threads", 16),
            ("#s_max", "6", None, "max_tasks", 6),
            ("#s_chk", "128", None, "chunk_mb", 128),
            ("#s_skip", None, False, "skip_dup", False),
            ("#s_tree", None, False, "keep_tree", False),
            ("#s_ac", None, True, "auto_compress", True),
            ("#s_ap", None, False, "auto_pack_download", False),
            ("#s_fmt", "7z", None, "format", "7z"),
            ("#s_lv", "9", None, "level", 9),
            ("#s_sp", "4096", None, "split_mb", 4096),
            ("#s_sm", "64", None, "small_mb", 64),
            ("#s_sm", "", None, "small_mb", 20),
            ("#s_sm", "-3", None, "small_mb", 20),
            ("#s_sm", "7.5", None, "small_mb", 7),
            ("#s_rar", "  /opt/rar/rar  ", None, "rar_path", "/opt/rar/rar"),
            ("#s_upd", None, False, "check_update", False),
        ]
        for css, value, check, key, want in steps:
            with self.subTest(key=key, value=value):
                self.change(css, value, check)
                self.saved(key, want)
        # The folder picker is the only way to set the temporary folder.
        s.click("#s_tmpk")
        self.saved("temp_dir", self.pick)
        self.assertEqual(s.run("return document.getElementById('s_tmp').value;"), self.pick)
        # Every save asks for the rar tool again; the page's copy follows the stored record.
        rar = wait_until(lambda: s.run("const t = document.getElementById('s_rarst').innerText;"
                                       "return t === 'đang tìm…' ? null : t;"), what="the rar state")
        self.assertTrue(rar.startswith("Chưa tìm thấy — cài WinRAR") or rar.startswith("Đã tìm thấy: "), rar)
        self.assertEqual(s.run("return S.cfg.split_mb;"), 4096)
        # The server given in the environment is for this run only; the stored one stays.
        self.assertNotEqual(self.cfg_file()["server"], self.srv.env["VELANTRA_SERVER"])

    def test_values_outside_the_lists_survive_and_the_last_change_wins(self):
        s = self.s
        s.invoke("cfg_set", {"cfg": dict(s.run("return S.cfg;"), chunk_mb=256, max_tasks=5, split_mb=3000)})
        s.run("S.cfg = Object.assign(S.cfg, {chunk_mb: 256, max_tasks: 5, split_mb: 3000}); return null;")
        self.open_settings()
        self.assertEqual(s.run("return ['#s_chk', '#s_max', '#s_sp'].map(c => document.querySelector(c).value);"),
                         ["256", "5", "3000"])
        self.change("#s_skip", None, False)
        self.saved("skip_dup", False)
        got = self.cfg_file()
        self.assertEqual([got["chunk_mb"], got["max_tasks"], got["split_mb"]], [256, 5, 3000])

        # Two changes in one breath: the second is saved after the first, so it stays.
        s.run("const t = document.getElementById('s_thr');"
              "t.value = '16'; t.dispatchEvent(new Event('change', {bubbles: true}));"
              "t.value = '32'; t.dispatchEvent(new Event('change', {bubbles: true})); return null;")
        self.saved("threads", 32)
        time.sleep(1.0)
        self.assertEqual(self.cfg_file()["threads"], 32)
        self.assertEqual(s.run("return S.cfg.threads;"), 32)


class SettingsAccount(SettingsTest):
    def test_accounts_and_sign_out_texts(self):
        s = self.s
        self.open_settings()
        self.assertEqual(s.run("return [...document.querySelectorAll('#setv .acc')].map(a => a.innerText.replace(/\\s+/g, ' ').trim());")[1:],
                         ["G nguoi.dung@gmail.com Drive Photos"])
        s.click("#lout")
        wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
        self.assertEqual(s.run("return document.querySelector('#modal p').innerText;"),
                         "Máy này sẽ không còn dùng được tài khoản Google của bạn cho tới khi đăng nhập lại.")
        self.shot("settings-signout")
        s.click('#modal [data-a="0"]')
        self.assertTrue(s.run("return !!S.me && document.getElementById('login').hidden;"))
        s.click("#lout")
        wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: s.run("return !document.getElementById('login').hidden && S.me === null;"), what="sign-out")


class SettingsKeys(SettingsTest):
    """The view by keyboard and at its edges."""

    def test_a_long_address_keeps_sign_out_inside_its_card(self):
        s = self.s
        email = "nguyen.thi.thu.huong.phong.ke.toan.tong.hop." + "chi.nhanh.mien.nam." * 3 + "2026.hcm@congty-vidu-rat-dai.com.vn"
        name = "Nguyễn Thị Thu Hương Phòng Kế Toán Tổng Hợp Chi Nhánh Miền Nam"
        self.assertGreaterEqual(len(email), 134)
        s.run("S.me = Object.assign({}, S.me, {email: arguments[0], name: arguments[1]});"
              "S.me.acc = S.me.acc.concat([{k: 'g9', em: arguments[0], dr: 1, ph: 1}]); return null;", email, name)
        self.open_settings()
        # The button inside its card and the one a click at its middle reaches; the texts inside
        # their card, ending in "…", the whole of them in their title.
        edges = ("const b = document.getElementById('lout'), c = b.closest('.card').getBoundingClientRect(),"
                 " r = b.getBoundingClientRect(), at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
                 "const out = [];"
                 "if (r.left < c.left || r.right > c.right || r.right > innerWidth) out.push('button ' + Math.round(r.right) + '>' + Math.round(c.right));"
                 "if (!at || !b.contains(at)) out.push('a click reaches ' + (at ? at.className || at.tagName : 'nothing'));"
                 "for (const e of document.querySelectorAll('#setv .acc .cut')) {"
                 "  const k = e.closest('.card').getBoundingClientRect(), q = e.getBoundingClientRect();"
                 "  if (q.right > k.right + 0.5) out.push(e.textContent.slice(0, 12) + ' ' + Math.round(q.right) + '>' + Math.round(k.right));"
                 "  if (e.title !== e.textContent) out.push('no title on ' + e.textContent.slice(0, 12)); }"
                 "return out;")
        for width in [900] + list(range(1050, 1251, 25)) + [1180]:
            with self.subTest(width=width):
                s.resize(width)
                self.assertEqual(s.run(edges), [])
                if width in (900, 1180):
                    self.shot(f"settings-long-address-{width}")
        self.assertEqual(s.run("return [...document.querySelectorAll('#setv .acc .cut')].map(e => e.title);"),
                         [name, email, "nguoi.dung@gmail.com", email])

    def test_switches_show_the_focus_and_a_click_beside_a_box_gives_it_back(self):
        s = self.s
        self.open_settings()
        # By Tab, as a keyboard reaches it: the switch's track shows the focus ring (it fades in).
        ring = lambda: s.run("const i = document.activeElement, st = getComputedStyle(i.nextElementSibling);"
                             "return i.id === 's_auto' && st.outlineStyle === 'solid' && st.outlineWidth === '2px';")
        s.run("document.getElementById('gweb').focus(); return null;")
        s.press("Tab")
        wait_until(ring, 5, what="the ring on the focused switch")
        s.press(" ")
        self.saved("auto_threads", False)
        wait_until(ring, 5, what="the ring on the switch after its change")
        self.shot("settings-switch-focus")
        # The sign-out question closed by a real click beside it: the focus is back on the button.
        s.run("document.getElementById('lout').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
        s.click_at(12, 12)
        wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the question closed")
        self.assertEqual(s.run("return document.activeElement.id;"), "lout")
        self.assertTrue(s.run("return !!S.me;"))


class SettingsBusySignOut(SettingsTest):
    env = {"VELANTRA_TEST_TASK": "1"}

    def test_a_running_task_changes_the_question(self):
        s = self.s
        # The page has not polled since start: the question asks the core afresh.
        s.run("S.tasks = []; return null;")
        self.open_settings()
        s.click("#lout")
        wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
        self.assertEqual(s.run("return document.querySelector('#modal p').innerText;"),
                         "Các tác vụ đang chạy sẽ bị dừng.")


class SignOutRace(SettingsTest):
    """A sign-out the service is slow to hear of, and a sign-in made while it waits."""

    def service(self, what, action="velt_out"):
        url = f"{self.srv.env['VELANTRA_SERVER']}/_test/{what}?a={action}"
        rq = urllib.request.Request(url, data=None if what == "held" else b"", method="GET" if what == "held" else "POST")
        with urllib.request.urlopen(rq, timeout=20) as r:
            return json.loads(r.read())

    def test_a_sign_in_made_meanwhile_stays_with_its_upload(self):
        s = self.s
        src = tempfile.mkdtemp(prefix="velantra-race-")
        self.addCleanup(shutil.rmtree, src, True)
        with open(os.path.join(src, "ảnh.txt"), "w") as f:
            f.write("x" * 1000)
        self.open_settings()
        self.service("hold")
        try:
            s.click("#lout")
            wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
            s.click('#modal [data-a="1"]')
            self.assertTrue(self.service("held")["held"])
            # The account list reloaded finds the session gone: the sign-in screen, and a new sign-in.
            s.click("#gre")
            wait_until(lambda: s.run("return !document.getElementById('login').hidden && !!document.getElementById('lgo');"),
                       what="the sign-in screen")
            s.click("#lgo")
            wait_until(lambda: s.run("return !document.getElementById('app').hidden && !!S.me;"), 30, what="signed in again")
            # An upload under the new session, still on its way when the old sign-out returns.
            drive = self.srv.env["VELANTRA_DRIVE_BASE"]
            rq = urllib.request.Request(drive + "/_test/fault", method="POST", data=json.dumps(
                {"kind": "delay", "method": "POST", "path": "/upload/drive/v3/files", "ms": 3000}).encode())
            urllib.request.urlopen(rq, timeout=10).read()
            r = s.invoke("start_upload", {"rq": {"paths": [os.path.join(src, "ảnh.txt")],
                                                 "dest": {"t": "drive", "k": "g1", "id": "", "path": ""}}, "kind": "up"})
            self.assertEqual(r[0], "ok", r)
            task = r[1]
            wait_until(lambda: any(t["id"] == task and t["st"] == "running" for t in s.invoke("tasks")[1]), 10,
                       what="the upload running")
        finally:
            self.service("release")
        # The old sign-out's answer changes nothing on the page: still the application, signed in.
        ended = lambda: next(t for t in s.invoke("tasks")[1] if t["id"] == task)["st"] in ("done", "failed", "cancelled")
        wait_until(ended, 30, 0.3, what="the upload ended")
        self.assertEqual(s.run("return [document.getElementById('login').hidden, document.getElementById('app').hidden, !!S.me];"),
                         [True, False, True])
        # Not cancelled by the old sign-out: the new session's upload reached Drive.
        self.assertEqual(next(t for t in s.invoke("tasks")[1] if t["id"] == task)["st"], "done")
        self.assertTrue(s.invoke("boot")[1]["signed"])
        s.click('#nav [data-v="set"]')
        wait_until(lambda: s.run("return !!document.getElementById('lout');"), what="the settings view")
        for w in (1180, 900):
            s.resize(w)
            self.shot(f"settings-after-signout-race-{w}")


class SignOutRaceDark(SignOutRace):
    env = {"GTK_THEME": "Adwaita:dark"}


class UpdateNotice(SettingsTest):
    manifest = NEWER

    def test_notice_status_box_and_progress(self):
        s = self.s
        # A sign-in by hand plans no check: the first one comes with a page start that finds a session.
        time.sleep(2.0)
        self.assertTrue(s.run("return S.upd === undefined && document.getElementById('upd').hidden;"))
        s.run("location.reload(); return null;")
        wait_until(lambda: s.run("return typeof S !== 'undefined' && !!S.me;"), 30, what="the page after reload")
        wait_until(lambda: s.run("return !document.getElementById('upd').hidden;"), 15, what="the side-bar notice")
        self.assertEqual(s.run("return document.getElementById('upd').innerText.replace(/\\s+/g, ' ').trim();"),
                         "Có bản mới 1.3.0 Bạn đang dùng 1.2.0 Cập nhật ngay")
        self.open_settings()
        self.assertEqual(s.run("return document.getElementById('s_updst').innerHTML;"),
                         "Có bản mới <b>1.3.0</b> (2026-06-01)")
        self.assertTrue(s.run("return !!document.getElementById('s_updgo');"))
        self.shot("settings-update")

        s.click("#updgo")
        wait_until(lambda: s.run("return !document.getElementById('modal').hidden;"), what="the question")
        self.assertEqual(s.run("return [document.querySelector('#modal h3').innerText, document.querySelector('#modal p').textContent,"
                               " document.querySelectorAll('#modal b').length];"),
                         # No installer for this system in the manifest: its size is 0 and not shown.
                         ["Cập nhật Velantra 1.3.0?",
                          "Sửa <b>lỗi</b> khi nén\n\nVelantra sẽ tải bản mới, tự cài rồi mở lại.", 0])
        s.click('#modal [data-a="1"]')
        wait_until(lambda: s.run("return !document.getElementById('upa').hidden;"), 15, what="the failure")
        self.assertEqual(s.run("return [document.getElementById('upt').innerText,"
                               " [...document.querySelectorAll('#upa button')].map(b => b.innerText.trim())];"),
                         ["Chưa cập nhật được: Chưa có bộ cài cho hệ điều hành này.", ["Mở trang tải", "Đóng"]])
        self.shot("update-failed")

        # Progress as the core sends it.
        for payload, width, line in [([512, 1024], "50%", "Đang tải bộ cài 512 B / 1.00 KB"),
                                     ([512, 0], "0%", "Đang tải bộ cài 512 B"),
                                     (["install", 0], "100%", "Đã kiểm tra bộ cài. Đang cài đặt, Velantra sẽ tự mở lại…")]:
            s.run("window.__velantra_emit('upd-prog', arguments[0]); return null;", payload)
            self.assertEqual(s.run("return [document.getElementById('upb').style.width, document.getElementById('upt').innerText];"),
                             [width, line])
        s.run("window.__velantra_emit('upd-prog', [1048576, 4194304]); return null;")
        self.shot("update-progress")
        s.click('#upa [data-a="0"]')
        self.assertTrue(s.run("return document.getElementById('modal').hidden;"))

    def test_the_progress_box_holds_the_keys(self):
        s = self.s
        s.run("updCheck(false); return null;")
        wait_until(lambda: s.run("return !document.getElementById('upd').hidden;"), 15, what="the side-bar notice")
        # The installation waits until the test lets it fail; links are recorded, not opened.
        s.run("window.__opened = []; return null;")
        s.patch_commands("if (cmd === 'upd_install')"
                         "  return new Promise(ok => { window.__fail = (t) => ok(JSON.stringify({err: t})); });"
                         "if (cmd === 'open_url') { window.__opened.push(args.url); return Promise.resolve('{\"ok\":null}'); }"
                         "return pass();")
        s.click("#updgo")
        wait_until(lambda: s.run("return !!document.querySelector('#modal [data-a=\"1\"]');"), what="the question")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: s.run("return !!document.getElementById('upb') && typeof window.__fail === 'function';"),
                   what="the progress box")
        # Enter while the box has no button must not press "Cập nhật ngay" behind it.
        s.press("Enter")
        time.sleep(0.7)
        self.assertEqual(s.run("return document.querySelector('#modal h3').innerText;"), "Đang cập nhật lên 1.3.0")
        self.shot("update-progress-box")
        s.run("window.__fail('Mất kết nối'); return null;")
        wait_until(lambda: s.run("return !document.getElementById('upa').hidden;"), what="the failure")
        self.assertEqual(s.run("return document.activeElement.innerText.trim();"), "Mở trang tải")
        s.press("Enter")
        wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the box closed")
        self.assertEqual(len(s.run("return window.__opened;")), 1)

    def test_every_menu_entry_is_in_sight_beside_the_notice(self):
        s = self.s
        s.run("updCheck(false); return null;")
        wait_until(lambda: s.run("return !document.getElementById('upd').hidden;"), 15, what="the side-bar notice")
        for width, height in ((900, 600), (1180, 760)):
            s.cmd("POST", "/window/rect", {"width": width, "height": height})
            wait_until(lambda: s.run("return [window.innerWidth, window.innerHeight];") == [width, height], 10,
                       what=f"a {width} x {height} page")
            # Each entry lies whole inside the menu's visible box, above the notice, and inside the window.
            out = s.run("const nav = document.getElementById('nav').getBoundingClientRect();"
                        "const upd = document.getElementById('upd').getBoundingClientRect();"
                        "return [...document.querySelectorAll('#nav [data-v]')].filter(b => {"
                        "  const r = b.getBoundingClientRect();"
                        "  return r.top < nav.top - 0.5 || r.bottom > nav.bottom + 0.5 || r.bottom > upd.top + 0.5"
                        "    || r.bottom > window.innerHeight; }).map(b => b.innerText.trim());")
            self.assertEqual(out, [], f"entries out of sight at {width} x {height}")
            self.assertTrue(s.run("const u = document.getElementById('updgo').getBoundingClientRect();"
                                  "return u.bottom <= document.getElementById('mebox').getBoundingClientRect().top + 0.5;"))
            self.shot(f"side-menu-update-{width}")

    def test_manual_check_and_newer_then_current(self):
        s = self.s
        self.open_settings()
        self.srv.set_manifest({"v": "1.2.0"})
        s.click("#s_updck")
        wait_until(lambda: s.run("return document.getElementById('s_updst') && "
                                 "document.getElementById('s_updst').innerText === 'Đang dùng bản mới nhất';"),
                   what="the status after the check")
        self.assertTrue(s.run("return document.getElementById('upd').hidden && !document.getElementById('s_updgo');"))
        self.assertIn("Bạn đang dùng bản mới nhất (1.2.0).", s.run("return document.getElementById('toast').innerText;"))


class UpdateOff(SettingsTest):
    manifest = NEWER

    def test_no_automatic_check_when_switched_off(self):
        s = self.s
        s.invoke("cfg_set", {"cfg": dict(s.run("return S.cfg;"), check_update=False)})
        s.run("location.reload(); return null;")
        wait_until(lambda: s.run("return typeof S !== 'undefined' && !!S.me && S.cfg.check_update === false;"), 30,
                   what="the page after reload")
        time.sleep(3.0)
        self.assertTrue(s.run("return S.upd === undefined && document.getElementById('upd').hidden;"))
        self.open_settings()
        self.assertEqual(s.run("return document.getElementById('s_updst').innerText;"), "Chưa kiểm tra")
        s.click("#s_updck")
        wait_until(lambda: s.run("return !!S.upd && S.upd.newer;"), what="the manual check")
        self.shot("settings-manual-check")


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
