"""The real window under Xvfb, driven through WebKitWebDriver.

Run: python3 test_window.py --app PATH/velantra --out DIR [unittest names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from webdriver import Harness, WebDriverError, run_tests, wait_until

APP = None
OUT = None

# A 2 x 2 red PNG.
DATA_PNG = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFElEQVR4nGP8z8DAwMDAxMDAwMAAAB8AAv8R"
            "hUZ1AAAAAElFTkSuQmCC")


def login_shown(s):
    return s.run("const l = document.getElementById('login');"
                 "return !!l && !l.hidden && !!document.getElementById('lgo');")


class CountingServer:
    """An outside origin on 127.0.0.1 that counts every request reaching it."""

    def __init__(self):
        hits = self.hits = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"hello")

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class FakeAccountService:
    """The maker's account service as far as sign-in needs it; polls can be held back."""

    def __init__(self, poll_delay=0.0, approve_after=1):
        self.poll_delay, self.approve_after = poll_delay, approve_after
        self.lock = threading.Lock()
        self.polls = 0
        self.in_flight = 0
        self.max_in_flight = 0
        svc = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                status, reply = svc.handle(body, self.headers.get("X-MB-Velt"))
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.srv.server_address[1]}"
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def handle(self, body, session):
        a = body.get("a")
        if a == "velt_start":
            return 200, {"dc": "D1", "uc": "ABCD-1234", "url": "https://marbeck.invalid/approve"}
        if a == "velt_poll":
            with self.lock:
                self.polls += 1
                n = self.polls
                self.in_flight += 1
                self.max_in_flight = max(self.max_in_flight, self.in_flight)
            time.sleep(self.poll_delay)
            with self.lock:
                self.in_flight -= 1
            if n >= self.approve_after:
                return 200, {"st": "ok", "tok": "S-1"}
            return 200, {"st": "wait"}
        if a == "velt_me":
            if session != "S-1":
                return 401, {"error": "Phiên đăng nhập không còn hiệu lực."}
            return 200, {"name": "Người <b>Dùng</b>", "email": "nguoi@example.com", "g": 1, "acc": [], "mx": 3}
        return 400, {"error": "Hành động không hợp lệ."}

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class WindowTest(unittest.TestCase):
    env = {}

    def ending(self, fn, *args):
        """Runs a step that ends the program: the driver may lose the window before it answers."""
        try:
            fn(*args)
        except WebDriverError:
            pass

    def setUp(self):
        self.h = Harness(APP, self.env)
        self.s = self.h.session
        wait_until(lambda: login_shown(self.s), 30, what="the sign-in screen")

    def tearDown(self):
        self.h.close()


class SignInScreen(WindowTest):
    def test_window_and_sign_in_screen(self):
        s = self.s
        self.assertEqual(s.title(), "Velantra")
        size = s.run("return [window.innerWidth, window.innerHeight, location.href];")
        self.assertEqual(size[:2], [1180, 760])
        self.assertEqual(size[2], "velantra://app/index.html")
        texts = s.run("return [document.documentElement.lang, document.querySelector('#login').innerText,"
                      " document.querySelector('#app').hidden,"
                      " document.querySelector('.lbox img').naturalWidth];")
        lang, text, app_hidden, logo_width = texts
        self.assertEqual(lang, "vi")
        for want in ("Velantra", "Đăng nhập bằng tài khoản Marbeck", "Tải đa luồng, tự chọn số luồng",
                     "Nén ZIP / 7z / RAR", "Nhiều tác vụ cùng lúc", "Đồng bộ máy ⇄ Drive / NAS", "Phiên bản 1.2.0"):
            self.assertIn(want, text)
        self.assertTrue(app_hidden)
        self.assertEqual(logo_width, 256)
        # Give the fonts and the logo a moment to settle, then keep a picture of the screen.
        time.sleep(0.5)
        png = s.screenshot(os.path.join(OUT, "sign-in.png"))
        self.assertTrue(png.startswith(b"\x89PNG"))


class Bridge(WindowTest):
    def test_boot_round_trip(self):
        kind, value = self.s.invoke("boot")[:2]
        self.assertEqual(kind, "ok")
        self.assertEqual(value["ver"], "1.2.0")
        self.assertIs(value["signed"], False)
        self.assertEqual(value["os"], "linux")
        self.assertEqual(value["cfg"]["server"], "http://127.0.0.1:9")
        self.assertEqual(list(value)[:4], ["ver", "signed", "cfg", "os"])

    def test_failures_reject_with_the_exact_text(self):
        cases = [
            ("open_url", {"url": "ftp://example.org/"}, "Liên kết không hợp lệ"),
            ("no_such_command", {}, "Lệnh không tồn tại: no_such_command"),
            ("reveal", {"path": "/no/such/velantra/path"}, "No such file or directory (os error 2)"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                self.assertEqual(self.s.invoke(name, args), ["err", text, "string"])

    def test_arguments_are_read_strictly(self):
        # What the bridge would never send, posted straight to the shell's handler, which
        # answers as the message's error text.
        raw = self.s.run_async(
            "const done = arguments[arguments.length - 1];"
            "const port = window.webkit.messageHandlers.velantra;"
            "Promise.all(arguments[0].map(m => port.postMessage(m).then(r => ['resolved', r], e => JSON.parse(e.message))))"
            "  .then(done, e => done(String(e)));",
            ['{"cmd":"boot","args":{"a":1,"a":2}}', '{"cmd":"boot","args":[1]}', '{"args":{}}', "not json"])
        self.assertEqual(raw[0], {"err": 'Lời gọi lệnh không hợp lệ: Khoá "a" xuất hiện hai lần'})
        for r in raw[1:]:
            self.assertEqual(list(r), ["err"])
            self.assertTrue(r["err"].startswith(("Lời gọi lệnh không hợp lệ", "Tham số của lệnh boot")), r)

    def test_pick_answers_from_the_test_variable(self):
        # Set in this class's environment below.
        self.assertEqual(self.s.invoke("pick", {"kind": "folder"}), ["ok", ["/a b/c", "/d"]])
        missing = self.s.invoke("pick", {})
        self.assertEqual(missing[0], "err")
        self.assertIn("kind", missing[1])

    env = {"VELANTRA_TEST_PICK": "/a b/c|/d"}


class Picker(WindowTest):
    def test_the_window_keeps_answering_while_the_panel_is_open(self):
        s = self.s
        s.run("window.__pick = 'waiting';"
              "window.__VELANTRA__.core.invoke('pick', {kind: 'files', title: 'Chọn tệp'})"
              "  .then(v => window.__pick = v, e => window.__pick = 'err:' + e); return null;")
        time.sleep(1.0)
        self.assertEqual(s.invoke("boot")[0], "ok")
        self.assertEqual(s.run("return window.__pick;"), "waiting")


class PagePolicy(WindowTest):
    def setUp(self):
        self.server = CountingServer()
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.server.close()

    def test_outside_requests_are_blocked_and_data_images_show(self):
        outside = f"http://127.0.0.1:{self.server.port}"
        r = self.s.run_async(
            "const [outside, data, done] = arguments;"
            "const load = (src) => new Promise(res => { const i = new Image();"
            "  i.onload = () => res('loaded:' + i.naturalWidth); i.onerror = () => res('blocked');"
            "  i.src = src; document.body.appendChild(i); });"
            "const script = new Promise(res => { const s = document.createElement('script');"
            "  s.onload = () => res('loaded'); s.onerror = () => res('blocked');"
            "  s.src = outside + '/x.js'; document.head.appendChild(s); });"
            "Promise.all([load(outside + '/x.png'), load(data),"
            "  fetch(outside + '/f').then(() => 'fetched', () => 'blocked'), script])"
            "  .then(done, e => done(String(e)));",
            outside, DATA_PNG)
        self.assertEqual(r, ["blocked", "loaded:2", "blocked", "blocked"])
        # Leaving the page or opening a window goes nowhere either.
        self.s.run("window.location.href = arguments[0] + '/nav'; return null;", outside)
        opened = self.s.run("return window.open(arguments[0] + '/win') === null;", outside)
        self.assertTrue(opened)
        time.sleep(1.0)
        self.assertEqual(self.s.run("return location.href;"), "velantra://app/index.html")
        self.assertEqual(self.server.hits, [])


class PageShell(WindowTest):
    def test_formats_and_escaping(self):
        got = self.s.run(
            "return {"
            " esc: [esc(`<a href=\"x\" title='y'>&</a>`), esc(null), esc(undefined), esc(0)],"
            " fmtB: [0, 1023, 1536, 15360, 1073741824, 5 * 1024 ** 5, null].map(fmtB),"
            " fmtT: [0, -3, 59.4, 65, 3599, 3660].map(fmtT),"
            " base: arguments[0].map(base),"
            " ago: [0, null, Date.now() / 1000 - 5, Date.now() / 1000 - 125, Date.now() / 1000 - 7300].map(ago)"
            "};", ["/a/b/", "C:\\x\\y.txt", "/", "name"])
        self.assertEqual(got["esc"], ["&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;", "", "", "0"])
        self.assertEqual(got["fmtB"], ["0 B", "1023 B", "1.50 KB", "15.0 KB", "1.00 GB", "5120.0 TB", "0 B"])
        self.assertEqual(got["fmtT"], ["0 giây", "0 giây", "59 giây", "1 phút 5 giây", "59 phút 59 giây",
                                       "1 giờ 1 phút"])
        self.assertEqual(got["base"], ["b", "y.txt", "/", "name"])
        self.assertEqual(got["ago"], ["chưa chạy", "chưa chạy", "vừa xong", "2 phút trước", "2 giờ trước"])

    def test_outside_texts_never_become_markup(self):
        evil = '"><img id="inj" src=x onerror="window.__pwned=1">'
        s = self.s
        s.run("toast(arguments[0], true); confirmBox(arguments[0], arguments[0], arguments[0]); return null;", evil)
        self.assertEqual(s.run("return [document.querySelectorAll('#inj').length, !!window.__pwned,"
                               " document.querySelector('#toast').innerText.includes(arguments[0])];", evil),
                         [0, False, True])
        s.run("promptBox('t', 'l', arguments[0]); return null;", evil)
        self.assertEqual(s.run("return [document.querySelectorAll('#inj').length, document.getElementById('pv').value];"),
                         [0, evil])
        s.run("S.me = {name: arguments[0], email: arguments[0]}; paintMe(); showLogin(arguments[0]); return null;", evil)
        self.assertEqual(s.run("return document.querySelectorAll('#inj').length;"), 0)

    def test_boxes_close_on_escape_without_an_answer(self):
        s = self.s
        hidden = lambda: s.run("return document.getElementById('modal').hidden;")
        answer = lambda: s.run("return window.__ans;")
        # A question closed without "Đồng ý" answers no, whichever way it closed; a prompt answers
        # nothing. The caller never waits for ever.
        for box, close, want in [("confirmBox('Xoá?', 'm')", "escape", False),
                                 ("confirmBox('Xoá?', 'm')", "beside", False),
                                 ("confirmBox('Xoá?', 'm')", "replaced", False),
                                 ("promptBox('Tên?', 'l', 'x')", "beside", None),
                                 ("promptBox('Tên?', 'l', 'x')", "escape", None)]:
            with self.subTest(box=box, close=close):
                s.run("window.__ans = 'none'; " + box + ".then(v => window.__ans = v); return null;")
                self.assertFalse(hidden())
                inert = s.run("return document.getElementById('login').inert;")
                if close == "escape":
                    s.press("Escape")
                elif close == "beside":
                    s.run("const m = document.getElementById('modal');"
                          "m.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return null;")
                else:
                    s.run("promptBox('Khác', 'l', ''); return null;")
                wait_until(lambda: answer() != "none", 5, what="the answer")
                self.assertEqual(answer(), want)
                if close == "replaced":
                    s.press("Escape")
                self.assertTrue(inert, "the page behind the box was inert")
                self.assertTrue(hidden())
                self.assertFalse(s.run("return document.getElementById('login').inert;"), "the page is released")
        # The focus goes back to what opened the box.
        s.run("document.getElementById('lgo').focus(); confirmBox('a', 'b').then(v => window.__ans = v); return null;")
        self.assertNotEqual(s.run("return document.activeElement.id;"), "lgo")
        s.click('#modal [data-a="1"]')
        self.assertEqual(answer(), True)
        self.assertEqual(s.run("return document.activeElement.id;"), "lgo")

    def test_menu_views_and_drops_into_upload(self):
        s = self.s
        s.run("showApp(); nav(); go('tasks'); return null;")
        menu = s.run("return [...document.querySelectorAll('#nav > *')].map(e => e.dataset.v || e.className);")
        self.assertEqual(menu, ["up", "zipup", "split", "down", "files", "sync", "sep", "tasks", "set"])
        shown = s.run("return [document.getElementById('vt').innerText, document.querySelector('#nav .on').dataset.v,"
                      " document.getElementById('view').innerText.trim()];")
        self.assertEqual(shown[:2], ["Tác vụ", "tasks"])
        self.assertEqual(shown[2].split(), "Chưa có tác vụ nào Các lượt tải lên, tải xuống và đồng bộ sẽ hiện ở đây.".split())
        s.run("go('files'); return null;")
        self.assertTrue(s.run("return document.getElementById('view').classList.contains('full');"))
        s.run("window.webkit.messageHandlers.velantraTest.postMessage(JSON.stringify({drop: ['file:///tmp/x']}));"
              "return null;")
        wait_until(lambda: s.run("return S.view;") == "up", what="the upload view after a drop")
        self.assertEqual(s.run("return document.getElementById('vt').innerText;"), "Tải lên")


class SignIn(WindowTest):
    def start_service(self, **kw):
        self.svc = FakeAccountService(**kw)
        self.env = {"VELANTRA_SERVER": self.svc.url, "VELANTRA_TEST_KEYCHAIN": "memory"}

    def tearDown(self):
        super().tearDown()
        self.svc.close()

    def code_shown(self):
        return self.s.run("const c = document.querySelector('#lst .code'); return c ? c.innerText : null;")

    def setUp(self):
        # Each test names its service first; setUp runs the window against it.
        getattr(self, "service_for_" + self._testMethodName)()
        super().setUp()

    def service_for_test_a_late_answer_after_cancel_is_ignored(self):
        self.start_service(poll_delay=3.0, approve_after=1)

    def test_a_late_answer_after_cancel_is_ignored(self):
        s = self.s
        s.click("#lgo")
        self.assertEqual(wait_until(self.code_shown, what="the user code"), "ABCD-1234")
        wait_until(lambda: self.svc.in_flight == 1, 10, what="a poll in flight")
        s.click("#lcx")  # Huỷ while the service is still answering
        wait_until(lambda: self.svc.polls >= 1 and self.svc.in_flight == 0, 10, what="the late answer")
        time.sleep(1.0)
        self.assertTrue(login_shown(s))
        self.assertTrue(s.run("return document.getElementById('app').hidden;"))
        self.assertEqual(self.svc.max_in_flight, 1)

    def service_for_test_slow_polls_never_overlap_and_success_enters_the_app(self):
        self.start_service(poll_delay=2.5, approve_after=2)

    def test_slow_polls_never_overlap_and_success_enters_the_app(self):
        s = self.s
        s.click("#lgo")
        wait_until(self.code_shown, what="the user code")
        wait_until(lambda: not s.run("return document.getElementById('app').hidden;"), 30, what="the application")
        self.assertEqual(self.svc.max_in_flight, 1)
        # The first toast greets the user (the upload view's Drive listing may add its own after it).
        self.assertEqual(s.run("return [S.view, document.getElementById('vt').innerText,"
                               " document.querySelector('#mebox b').innerText,"
                               " document.querySelector('#toast > div').innerText];"),
                         ["up", "Tải lên", "Người <b>Dùng</b>", "Đã đăng nhập: nguoi@example.com"])
        polls = self.svc.polls
        time.sleep(2.5)
        self.assertEqual(self.svc.polls, polls)  # the timer stopped with the success
        self.assertFalse(login_shown(s))


    # ---- the approval page: opened by the desktop's browser, or shown to be opened by hand ----

    def browser_desk(self):
        """A desktop whose browser is a script that writes down the address it was given."""
        self.desk = tempfile.mkdtemp(prefix="velantra-desk-")
        self.addCleanup(shutil.rmtree, self.desk, True)
        self.launched = os.path.join(self.desk, "launched.txt")
        probe = os.path.join(self.desk, "browser.sh")
        with open(probe, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.launched}"\n')
        os.chmod(probe, 0o755)
        os.makedirs(os.path.join(self.desk, "applications"))
        kinds = ["x-scheme-handler/http", "x-scheme-handler/https"]
        with open(os.path.join(self.desk, "applications", "vel-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
                    f"Exec={probe} %u\nMimeType={';'.join(kinds)};\n")
        with open(os.path.join(self.desk, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{k}=vel-browser.desktop\n" for k in kinds))
        self.env = dict(self.env, XDG_DATA_DIRS=f"{self.desk}:/usr/local/share:/usr/share", XDG_CONFIG_DIRS=self.desk)

    def launched_lines(self):
        try:
            with open(self.launched) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def sign_in_texts(self):
        return self.s.run("const p = document.querySelector('#lst p'), u = document.querySelector('#lst .lurl .mono');"
                          "return [p ? p.innerText : null, u ? u.innerText : null,"
                          " u ? getComputedStyle(u).fontFamily : null];")

    def service_for_test_the_desktop_browser_opens_the_approval_page(self):
        self.start_service(approve_after=10 ** 6)
        self.browser_desk()

    def test_the_desktop_browser_opens_the_approval_page(self):
        self.s.click("#lgo")
        wait_until(self.code_shown, what="the user code")
        wait_until(self.launched_lines, 10, what="the browser")
        self.assertEqual(self.launched_lines(), ["https://marbeck.invalid/approve"])
        text, link, _ = self.sign_in_texts()
        self.assertTrue(text.startswith("Trình duyệt đã mở trang Marbeck."), text)
        self.assertIsNone(link)

    def service_for_test_without_a_browser_the_address_is_shown_to_open_by_hand(self):
        self.start_service(approve_after=10 ** 6)  # this desktop has no browser

    def test_without_a_browser_the_address_is_shown_to_open_by_hand(self):
        s = self.s
        s.click("#lgo")
        self.assertEqual(wait_until(self.code_shown, what="the user code"), "ABCD-1234")
        text, link, font = self.sign_in_texts()
        self.assertEqual(text, "Không mở được trình duyệt. Hãy mở liên kết sau để cho phép:")
        # No browser to open it again: no button that offers to.
        self.assertEqual(s.run("return [...document.querySelectorAll('#lst button')].map(b => b.innerText.trim());"),
                         ["", "Huỷ"])
        self.assertIsNone(s.run("return document.getElementById('lre');"))
        self.assertEqual(link, "https://marbeck.invalid/approve")
        self.assertIn("monospace", font)
        # The copy button puts the address on the clipboard.
        s.run("window.__clip = [];"
              "navigator.clipboard.writeText = async (t) => { window.__clip.push(t); }; return null;")
        s.click("#lcp")
        self.assertEqual(wait_until(lambda: s.run("return window.__clip;"), what="the copied address"),
                         ["https://marbeck.invalid/approve"])
        wait_until(lambda: "Đã sao chép liên kết" in s.run("return document.getElementById('toast').innerText;"),
                   what="the copy toast")
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
        for width in (1180, 900):
            s.resize(width)
            s.screenshot(os.path.join(OUT, f"{tag}-sign-in-no-browser-{width}.png"))
        # The smallest window: the card is taller than it and the screen scrolls from the card's
        # top to its end.
        s.resize(900, 600)
        edges = lambda: s.run("const c = document.querySelector('#login .lbox').getBoundingClientRect();"
                              "return [Math.round(c.top), Math.round(c.bottom), window.innerHeight];")
        top, bottom, height = edges()
        self.assertGreater(bottom - top, height - 40, "this card is taller than the window")
        self.assertGreaterEqual(top, 0, "the card's top is in sight")
        s.screenshot(os.path.join(OUT, f"{tag}-sign-in-no-browser-900x600-top.png"))
        s.run("const l = document.getElementById('login'); l.scrollTop = l.scrollHeight; return null;")
        top, bottom, height = edges()
        self.assertLessEqual(bottom, height, "the card's end is reached by scrolling")
        self.assertTrue(s.run("const b = document.getElementById('lcx').getBoundingClientRect();"
                              "return b.top >= 0 && b.bottom <= window.innerHeight;"))
        s.screenshot(os.path.join(OUT, f"{tag}-sign-in-no-browser-900x600-end.png"))


class Drops(WindowTest):
    def test_drop_reaches_the_page_with_its_paths(self):
        s = self.s
        s.run("window.__got = [];"
              "for (const n of ['drag-enter', 'drag-drop'])"
              "  window.__VELANTRA__.event.listen(n, e => window.__got.push([e.event, e.payload]));"
              "window.webkit.messageHandlers.velantraTest.postMessage(JSON.stringify({drop: arguments[0]}));"
              "return null;",
              ["file:///tmp/a%20b.txt", "file:///srv/Ảnh/c.jpg", "https://example.org/not-a-file"])
        got = wait_until(lambda: len(s.run("return window.__got;")) == 2 and s.run("return window.__got;"),
                         what="the drop events")
        paths = ["/tmp/a b.txt", "/srv/Ảnh/c.jpg"]
        self.assertEqual(got, [["drag-enter", {"paths": paths}], ["drag-drop", {"paths": paths}]])
        # A name that is not UTF-8 is never repaired into another file's name: it is named apart.
        s.run("window.__got = [];"
              "window.webkit.messageHandlers.velantraTest.postMessage(JSON.stringify({drop: arguments[0]}));"
              "return null;", ["file:///tmp/caf%E9.jpg", "file:///tmp/ok.jpg"])
        got = wait_until(lambda: len(s.run("return window.__got;")) == 2 and s.run("return window.__got;"),
                         what="the second drop")
        self.assertEqual(got[1], ["drag-drop", {"paths": ["/tmp/ok.jpg"], "bad": ["/tmp/caf\ufffd.jpg"]}])
        # Signed out, a drop changes nothing on the page.
        self.assertTrue(login_shown(s))


class CloseGuard(WindowTest):
    env = {"VELANTRA_TEST_TASK": "1"}

    def ask_to_close(self):
        self.s.run("window.webkit.messageHandlers.velantraTest.postMessage(JSON.stringify({close: true}));"
                   "return null;")

    def question_shown(self):
        return self.s.run("const m = document.getElementById('modal');"
                          "return !m.hidden && m.innerText.includes('Thoát Velantra?');")

    def test_close_while_a_task_runs_asks_first(self):
        tasks = self.s.invoke("tasks")
        self.assertEqual(tasks[0], "ok")
        self.assertEqual([t["st"] for t in tasks[1]], ["running"])
        self.ask_to_close()
        wait_until(self.question_shown, what="the quit question")
        self.assertIn("Đang có tác vụ chạy.", self.s.run("return document.getElementById('modal').innerText;"))
        self.s.click('#modal [data-a="0"]')  # Huỷ: everything keeps running
        self.assertTrue(self.s.run("return document.getElementById('modal').hidden;"))
        self.assertEqual(self.s.invoke("tasks")[1][0]["st"], "running")
        self.ask_to_close()  # asked again on every close request
        wait_until(self.question_shown, what="the quit question again")
        self.ending(self.s.click, '#modal [data-a="1"]')  # Thoát
        self.assertEqual(self.h.exit_code(), 0)


class CloseWithoutTasks(WindowTest):
    def test_window_closes_when_nothing_runs(self):
        self.ending(self.s.run, "window.webkit.messageHandlers.velantraTest.postMessage("
                    "JSON.stringify({close: true})); return null;")
        self.assertEqual(self.h.exit_code(), 0)


class OneInstance(WindowTest):
    """One program per data folder: a second start on the folder of a running one ends at once
    without touching it; programs on different folders run side by side."""

    def start(self, data_home, stderr=subprocess.PIPE):
        env = dict(os.environ)
        env.update({"DISPLAY": self.h.display, "XDG_DATA_HOME": data_home, "HOME": self.h.tmp, "LANG": "C.UTF-8",
                    "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
                    "VELANTRA_SERVER": "http://127.0.0.1:9", "VELANTRA_TEST_KEYCHAIN": "memory"})
        return subprocess.Popen([APP, "--automation"], env=env, stdout=subprocess.DEVNULL, stderr=stderr)

    def test_second_start_on_one_data_folder(self):
        s = self.s
        local, nas = (os.path.join(self.h.tmp, n) for n in ("local", "nas"))
        os.makedirs(local)
        os.makedirs(nas)
        self.assertEqual(s.invoke("cfg_set", {"cfg": {"level": 7}})[0], "ok")
        pair = {"id": "", "name": "", "local": local, "dest": {"t": "nas", "path": nas}, "mode": "up", "del": False,
                "every": 1}
        self.assertEqual(s.invoke("sync_save", {"pair": pair})[0], "ok")
        data = os.path.join(self.h.tmp, "data", "vn.marbeck.velantra")

        def stored():
            out = {}
            for name in ("cfg.json", "sync.json"):
                with open(os.path.join(data, name), "rb") as f:
                    out[name] = f.read()
            return out
        before = stored()

        second = self.start(os.path.join(self.h.tmp, "data"))
        try:
            _, err = second.communicate(timeout=20)
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
        self.assertEqual(second.returncode, 101)
        self.assertIn("Velantra đang chạy rồi.", err.decode())
        self.assertEqual(stored(), before)
        kind, listed = s.invoke("sync_list")[:2]
        self.assertEqual(kind, "ok")
        self.assertEqual(len(json.loads(listed) if isinstance(listed, str) else listed), 1)

        # Another data folder: a program of its own, which keeps running.
        other_home = os.path.join(self.h.tmp, "other")
        other = self.start(other_home, subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.isdir(os.path.join(other_home, "vn.marbeck.velantra", "sync")), 30,
                       what="the other program's data folder")
            time.sleep(2)
            self.assertIsNone(other.poll())
        finally:
            other.terminate()
            try:
                other.wait(10)
            except subprocess.TimeoutExpired:
                other.kill()
                other.wait()
        self.assertEqual(s.invoke("sync_list")[0], "ok")


class StartFailure(unittest.TestCase):
    def test_no_display_ends_with_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([APP], env=env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 101)
        self.assertIn("không khởi động được Velantra", r.stderr.decode())


if __name__ == "__main__":
    run_tests(sys.modules[__name__], standin=False)
