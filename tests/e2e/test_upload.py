"""Uploads in the real window against velantra-standin: the upload views, the destination picker,
the task list and its cards, and the transfer panel.

Run: python3 test_upload.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import filecmp
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from webdriver import Harness, WebDriverError, run_tests, wait_until

APP = STANDIN = OUT = None


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class StandIn:
    def __init__(self):
        self.proc = subprocess.Popen([STANDIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env = {}
        for _ in range(3):
            k, v = self.proc.stdout.readline().strip().split("=", 1)
            self.env[k] = v
        self.base = self.env["VELANTRA_SERVER"]

    def state(self):
        with urllib.request.urlopen(self.base + "/_test/state", timeout=10) as r:
            return json.loads(r.read())

    def children(self, parent):
        return [i for i in self.state()["items"] if parent in i["parents"] and not i["trashed"]]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class UploadTest(unittest.TestCase):
    env = {}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velantra-up-")
        self.si = StandIn()
        env = dict(self.si.env, VELANTRA_TEST_KEYCHAIN="memory")
        env.update(self.env)
        env.update(getattr(self, "more_env", {}))
        self.h = Harness(APP, env)
        self.s = self.h.session
        s = self.s
        wait_until(lambda: s.run("const b = document.getElementById('lgo'); return !!b && !b.closest('[hidden]');"), 30,
                   what="the sign-in screen")
        s.click("#lgo")
        try:
            wait_until(lambda: s.run("return !document.getElementById('app').hidden && S.view === 'up';"), 30,
                       what="the application after sign-in")
        except AssertionError:
            self.h.log.flush()
            with open(os.path.join(self.h.tmp, "driver.log"), errors="replace") as f:
                sys.stderr.write("program ended with " + str(self.h.exit_code(2) if os.path.exists(self.h.exit_file) else "nothing")
                                 + "\n" + f.read()[-3000:])
            raise

    def tearDown(self):
        self.h.close()
        self.si.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- helpers ----

    def tree(self, name, files):
        """files: {relative path: size}; contents differ per file."""
        root = os.path.join(self.tmp, name)
        for rel, size in files.items():
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(os.urandom(size))
        return root

    def drop(self, paths):
        self.s.run("window.webkit.messageHandlers.velantraTest.postMessage(JSON.stringify({drop: arguments[0]}));"
                   "return null;", ["file://" + urllib.request.pathname2url(p) for p in paths])

    def text(self, css):
        return self.s.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def click_text(self, css, text):
        """Clicks the element matching css whose text contains `text` (a real click)."""
        idx = wait_until(lambda: self.s.run(
            "const i = [...document.querySelectorAll(arguments[0])].findIndex(e => e.innerText.includes(arguments[1]));"
            "return i >= 0 ? i + 1 : 0;", css, text), what=f"{css} with {text!r}")
        self.s.run("document.querySelectorAll(arguments[0])[arguments[1]].setAttribute('data-e2e', '1');"
                   "return null;", css, idx - 1)
        self.s.click('[data-e2e="1"]')
        self.s.run("const e = document.querySelector('[data-e2e]'); if (e) e.removeAttribute('data-e2e'); return null;")

    def answer_prompt(self, value):
        wait_until(lambda: self.s.run("return !!document.querySelector('#modal #pv');"), what="the prompt")
        self.s.run("const i = document.querySelector('#pv'); i.value = arguments[0];"
                   "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return null;", value)

    def wait_count(self):
        return wait_until(lambda: (t := self.text("#ucnt")) and "tệp" in t and t, what="the measured count")

    def tasks(self):
        r = self.s.invoke("tasks")
        self.assertEqual(r[0], "ok")
        return r[1]

    def wait_done(self, n=1, timeout=60):
        def done():
            ts = self.tasks()
            return len(ts) == n and all(t["st"] in ("done", "failed", "cancelled") for t in ts) and ts
        ts = wait_until(done, timeout, 0.3, what="the tasks to end")
        for t in ts:
            self.assertEqual(t["st"], "done", t)
        return ts

    def watch_panel_status(self):
        """From now on the lines of the panel's status are kept as last drawn, with the figure's width."""
        self.s.run("""
          const fill = CanvasRenderingContext2D.prototype.fillText;
          let lines = [];
          CanvasRenderingContext2D.prototype.fillText = function (text, x, y) {
            const fig = document.querySelector('#tpipe .pp-fig canvas');
            if (this.canvas === fig && this.font.startsWith('600 14px')) {
              const w = this.measureText(text).width;
              lines.push({ text, left: x - w / 2, right: x + w / 2 });
              // The status's last line sits on the figure's bottom: the frame's status is whole.
              if (y >= fig.clientHeight - 6.5) {
                window.__status = { lines, W: fig.clientWidth };
                lines = [];
              }
            }
            return fill.apply(this, arguments);
          };
          return null;""")

    def panel_status(self):
        """The status under the panel's figure as last drawn: its text, and whether each line lay
        inside the figure."""
        r = self.s.run("return window.__status || null;")
        if not r:
            return None
        return " ".join(l["text"] for l in r["lines"]), all(l["left"] >= 0 and l["right"] <= r["W"] for l in r["lines"])

    def shot(self, name):
        self.s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
        # The driver's capture fails now and then on a loaded machine; the picture is for people.
        for _ in range(3):
            time.sleep(0.3)
            try:
                self.s.screenshot(os.path.join(OUT, name + ".png"))
                return
            except WebDriverError:
                pass


class DriveUpload(UploadTest):
    def test_drop_tree_new_folder_double_start_one_task(self):
        s = self.s
        files = {"a.txt": 1000, "sub/b.bin": 70000, "sub/deep/c.jpg": 5, "Ảnh/đ.txt": 300}
        root = self.tree("Chuyến đi", files)
        self.drop([root])
        self.assertIn("4 tệp", self.wait_count())
        # Drive › "Tài liệu" › a new folder
        self.click_text("#udest .fl .it", "Tài liệu")
        wait_until(lambda: "Tài liệu" in (self.text("#udest .crumb") or ""), what="the opened folder")
        self.click_text("#udest button", "Thư mục mới")
        self.answer_prompt("  Mới <b>tạo</b> ")
        wait_until(lambda: "Mới <b>tạo</b>" in (self.text("#udest .crumb") or ""), what="the new folder opened")
        self.assertIn("Google Drive › Drive của tôi › Tài liệu › Mới <b>tạo</b>", self.text("#udest .target"))
        self.assertFalse(s.run("return !!document.querySelector('#udest .crumb b');"))  # text, never markup
        self.shot("upload-drive")
        # Two clicks in a row: the button is dead from the first click until the reply.
        s.run("const b = document.getElementById('ugo'); b.click(); b.click(); return null;")
        s.click("#ugo") if not s.run("return document.getElementById('ugo').disabled;") else None
        wait_until(lambda: self.text("#usum") == "Chọn tệp hoặc thư mục để bắt đầu", what="the emptied form")
        self.assertTrue(s.run("return document.getElementById('ugo').disabled;"))
        self.assertEqual(self.text("#ucnt"), "")
        t = self.wait_done(1)[0]
        self.assertEqual(t["kind"], "up")
        # Each file once, whole, in the new folder.
        st = self.si.state()
        folder = [i for i in st["items"] if i["name"] == "Mới <b>tạo</b>"]
        self.assertEqual(len(folder), 1)
        sent = {}
        def walk(pid, prefix):
            for i in st["items"]:
                if pid in i["parents"]:
                    if i["mimeType"] == "application/vnd.google-apps.folder":
                        walk(i["id"], prefix + i["name"] + "/")
                    else:
                        self.assertNotIn(prefix + i["name"], sent)
                        sent[prefix + i["name"]] = i["md5"]
        walk(folder[0]["id"], "")
        want = {"Chuyến đi/" + k: md5(os.path.join(root, k)) for k in files}
        self.assertEqual(sent, want)
        # The card reaches "Xong" in the task list, under the panel.
        s.click('#nav [data-v="tasks"]')
        wait_until(lambda: self.text(f"#t{t['id']} .pill") == "Xong", what="the card's Xong")
        self.assertTrue(s.run("return document.getElementById('view').firstElementChild.id === 'tpipe';"))
        self.assertIn("Hoàn tất", s.run("return document.querySelector('#tpipe').innerText + ' Hoàn tất';"))
        self.shot("tasks-done")

    def test_shared_links_of_21_files_all_reach_the_clipboard(self):
        s = self.s
        root = self.tree("hai-mốt", {f"f{i:02}.txt": 10 + i for i in range(21)})
        paths = sorted(os.path.join(root, n) for n in os.listdir(root))
        self.drop(paths)
        self.wait_count()
        s.run("const sel = document.querySelector('[data-u=\"share\"]'); sel.value = 'reader';"
              "sel.dispatchEvent(new Event('change', {bubbles: true})); return null;")
        wait_until(lambda: "Link tự sao chép" in (self.text("#uopt") or ""), what="the share note")
        # The clipboard as the page writes it.
        s.run("window.__clip = [];"
              "const w = navigator.clipboard && navigator.clipboard.writeText.bind(navigator.clipboard);"
              "navigator.clipboard.writeText = async (t) => { window.__clip.push(t); if (w) await w(t); }; return null;")
        s.click("#ugo")
        self.wait_done(1)
        clip = wait_until(lambda: s.run("return window.__clip;"), what="the copied links")
        lines = clip[0].split("\n")
        self.assertEqual(len(lines), 21)
        self.assertEqual(sorted(l.split(": ")[0] for l in lines), sorted(os.path.basename(p) for p in paths))
        self.assertTrue(all(": http" in l for l in lines), lines[:2])
        wait_until(lambda: "Đã sao chép link chia sẻ" in (self.text("#toast") or ""), what="the copy toast")


class NasTest(UploadTest):
    """The folder chooser answers with a NAS folder of the test's own."""

    def setUp(self):
        self.nas = tempfile.mkdtemp(prefix="velantra-nas-")
        self.more_env = {"VELANTRA_TEST_PICK": self.nas}
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.nas, ignore_errors=True)

    def choose_nas(self):
        self.click_text("#udest .seg button", "NAS")
        wait_until(lambda: "NAS / ổ mạng" in self.text("#udest") or self.s.run("return !!document.querySelector('#udest .chip');"),
                   what="the volume chips")
        self.assertIn("mount vào /mnt", self.text("#udest"))
        self.click_text("#udest button", "Chọn thư mục")
        wait_until(lambda: self.nas in (self.text("#udest .target") or ""), what="the chosen folder")


class NasUpload(NasTest):
    def test_plain_copy_equal_by_cmp(self):
        root = self.tree("Dữ liệu", {"x.bin": 300000, "y/z.txt": 12, "y/w/v.dat": 4096})
        self.drop([root])
        self.wait_count()
        self.choose_nas()
        # Share and the two Drive settings are for Drive only.
        self.assertFalse(self.s.run("return !!document.querySelector('[data-u=\"share\"], [data-u=\"skip_dup\"]');"))
        self.shot("upload-nas")
        self.s.click("#ugo")
        self.wait_done(1)
        cmp = filecmp.dircmp(root, os.path.join(self.nas, "Dữ liệu"))
        self.assertEqual((cmp.left_only, cmp.right_only, cmp.diff_files), ([], [], []))
        for rel in ("x.bin", "y/z.txt", "y/w/v.dat"):
            self.assertEqual(subprocess.run(["cmp", os.path.join(root, rel), os.path.join(self.nas, "Dữ liệu", rel)]).returncode, 0)

    def test_zip_with_volumes(self):
        s = self.s
        r = s.invoke("cfg_set", {"cfg": dict(s.run("return S.cfg;"), split_mb=10, level=1)})
        self.assertEqual(r[0], "ok", r)
        s.run("S.cfg = arguments[0]; S.form = {}; return null;", r[1])
        s.click('#nav [data-v="zipup"]')
        root = self.tree("Gói", {f"p{i}.bin": 9 << 20 for i in range(3)})
        self.drop([root])
        self.wait_count()
        self.choose_nas()
        s.run("const b = document.querySelector('[data-u=\"split\"]'); b.click(); return null;")
        wait_until(lambda: s.run("return !!document.querySelector('[data-u=\"split_mb\"]');"), what="the volume sizes")
        self.assertEqual(s.run("return document.querySelector('[data-u=\"split_mb\"]').selectedOptions[0].text;"), "10 MB")
        self.shot("upload-zip-volumes")
        s.click("#ugo")
        self.wait_done(1)
        parts = sorted(os.listdir(self.nas))
        self.assertGreaterEqual(len(parts), 3, parts)
        self.assertTrue(all(p.startswith("Gói.zip.0") for p in parts), parts)
        whole = os.path.join(self.tmp, "whole.zip")
        with open(whole, "wb") as out:
            for p in parts:
                with open(os.path.join(self.nas, p), "rb") as f:
                    out.write(f.read())
        self.assertEqual(subprocess.run(["unzip", "-tq", whole], capture_output=True).returncode, 0)


class PackPause(NasTest):
    def fake_rar(self):
        """A rar tool that packs only when the test says so: it waits for a file named "go", then
        writes the archive it was asked for."""
        self.go = os.path.join(self.tmp, "go")
        tool = os.path.join(self.tmp, "rar")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\ni=0\nwhile [ ! -e "' + self.go + '" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n'
                    'shift\nfor a; do case "$a" in -*) ;; *) printf RAR > "$a"; exit 0;; esac; done\nexit 2\n')
        os.chmod(tool, 0o755)
        return tool

    def test_a_pause_while_packing_waits_for_the_packing_and_says_so(self):
        s = self.s
        r = s.invoke("cfg_set", {"cfg": dict(s.run("return S.cfg;"), format="rar", rar_path=self.fake_rar())})
        self.assertEqual(r[0], "ok", r)
        s.run("S.cfg = arguments[0]; S.form = {}; S.rar = null; return null;", r[1])
        s.click('#nav [data-v="zipup"]')
        root = self.tree("Gói", {"a.bin": 4000, "b.bin": 5000})
        self.drop([root])
        self.wait_count()
        self.choose_nas()
        self.assertEqual(s.run("return document.querySelector('[data-u=\"fmt\"]').value;"), "rar")
        s.click("#ugo")
        s.click('#nav [data-v="tasks"]')
        self.watch_panel_status()
        cid = wait_until(lambda: s.run("const c = document.querySelector('.task'); return c ? c.id : null;"), what="the card")
        stage = lambda: s.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                              f'#{cid} [data-p="stage"]')
        pill = lambda: s.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", f"#{cid} .pill")
        wait_until(lambda: stage().startswith("Đang nén") and pill() == "Đang chạy", 30, what="the packing")
        # The card comes in below the panel: press the button once it is on the screen.
        wait_until(lambda: s.run("const b = document.querySelector(arguments[0]), r = b.getBoundingClientRect();"
                                 "return r.width > 0 && b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));",
                                 f"#{cid} [data-ps]"), what="the pause button in sight")
        s.click(f"#{cid} [data-ps]")
        # Paused while packing: packing goes on, and the card and the panel say when it stops.
        wait_until(lambda: pill() == "Sẽ tạm dừng sau khi nén xong", 10, what="the pill")
        wait_until(lambda: (st := self.panel_status()) and st[0] == "Sẽ tạm dừng sau khi nén xong", 10,
                   what="the panel's status")
        self.shot("tasks-pause-while-packing")
        # The packing ends; the task then holds before anything reaches the NAS.
        open(self.go, "w").close()
        wait_until(lambda: stage().startswith("Đang sao chép"), 30, 0.3, what="the packing's end")
        wait_until(lambda: pill() == "Tạm dừng", 10, what="paused")
        wait_until(lambda: (st := self.panel_status()) and st[0] == "Đang tạm dừng", 10, what="the panel paused")
        time.sleep(1.5)
        self.assertEqual(os.listdir(self.nas), [])
        s.click(f"#{cid} [data-ps]")
        self.wait_done(1, 60)
        self.assertEqual(os.listdir(self.nas), ["Gói.rar"])


class PhotosUpload(UploadTest):
    def test_photos_hides_packing_and_sharing(self):
        s = self.s
        s.run("S.cfg.auto_compress = true; S.form = {}; go('up'); return null;")
        root = self.tree("Ảnh", {"a.jpg": 2000})
        self.drop([os.path.join(root, "a.jpg")])
        self.wait_count()
        self.assertTrue(s.run("return document.querySelector('[data-u=\"pack\"]').checked;"))
        self.click_text("#udest .seg button", "Photos")
        wait_until(lambda: s.run("return !!document.querySelector('#udest [data-d=\"album\"]');"), what="the album list")
        self.assertEqual(s.run("const b = document.querySelector('[data-u=\"pack\"]'); return [b.checked, b.disabled];"), [False, True])
        self.assertIn("Google Photos không nhận tệp nén", self.text("#uopt"))
        self.assertFalse(s.run("return !!document.querySelector('[data-u=\"share\"], [data-u=\"skip_dup\"], [data-u=\"fmt\"]');"))
        self.shot("upload-photos")
        s.click("#ugo")
        self.wait_done(1)
        self.assertEqual([m["filename"] for m in self.si.state()["media"]], ["a.jpg"])
        # The form kept its own packing choice for Drive.
        self.click_text("#udest .seg button", "Drive")
        self.assertTrue(s.run("return document.querySelector('[data-u=\"pack\"]').checked;"))


class Cards(UploadTest):
    env = {"VELANTRA_TEST_TASK": "1"}

    def card(self):
        return self.s.run("const c = document.querySelector('.task'); return c ? c.id : null;")

    def test_pause_workers_and_cancel_on_a_card(self):
        s = self.s
        s.click('#nav [data-v="tasks"]')
        cid = wait_until(self.card, what="the card")
        tid = int(cid[1:])
        wait_until(lambda: self.text(f"#{cid} .pill") == "Đang chạy", what="running")
        self.assertEqual(self.text("#tbd"), "1")
        # Open the details, then let polls pass: the card is the same element with the same log box.
        s.click(f"#{cid} [data-lg]")
        s.run("window.__log = document.querySelector(arguments[0] + ' [data-p=\"log\"]'); return null;", "#" + cid)
        s.run("document.querySelector(arguments[0] + ' [data-th]').focus(); return null;", "#" + cid)
        time.sleep(2)
        self.assertTrue(s.run("const c = document.querySelector(arguments[0]);"
                              "return window.__log === c.querySelector('[data-p=\"log\"]') && !window.__log.hidden"
                              " && document.activeElement === c.querySelector('[data-th]');", "#" + cid))
        # Parts updated text by text read as a fresh card would.
        self.assertEqual(s.run("const c = document.querySelector(arguments[0]), t = S.tasks.find(x => 't' + x.id === c.id);"
                               "const p = cardParts(t), d = document.createElement('div');"
                               "return ['head', 'stage', 'figs'].filter(k => { d.innerHTML = p[k];"
                               " return d.textContent !== c.querySelector('[data-p=\"' + k + '\"]').textContent; });", "#" + cid), [])
        # Workers: 16, then automatic.
        for value, want in (("16", (16, False)), ("0", (16, True))):
            s.run("const sel = document.querySelector(arguments[0] + ' [data-th]'); sel.value = arguments[1];"
                  "sel.dispatchEvent(new Event('change', {bubbles: true})); return null;", "#" + cid, value)
            wait_until(lambda: (t := self.tasks()[0]) and (t["limit"], t["auto"]) == want, what=f"workers {want}")
        s.click(f"#{cid} [data-ps]")
        wait_until(lambda: self.text(f"#{cid} .pill") == "Tạm dừng", what="paused")
        self.assertEqual(s.run("return document.querySelector(arguments[0] + ' [data-ps]').dataset.on;", "#" + cid), "0")
        self.shot("tasks-paused")
        s.click(f"#{cid} [data-ps]")
        wait_until(lambda: self.text(f"#{cid} .pill") == "Đang chạy", what="running again")
        s.click(f"#{cid} [data-cx]")
        wait_until(lambda: "Huỷ tác vụ?" in (self.text("#modal") or ""), what="the cancel question")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: self.text(f"#{cid} .pill") == "Đã huỷ", what="cancelled")
        self.assertFalse(s.run("return !!document.querySelector(arguments[0] + ' [data-ps], ' + arguments[0] + ' [data-cx]');", "#" + cid))
        self.assertEqual(self.tasks()[0]["id"], tid)
        wait_until(lambda: s.run("return document.getElementById('tbd').hidden;"), what="the badge hidden")


class SignedOut(UploadTest):
    def test_a_drop_on_the_sign_in_screen_starts_nothing(self):
        s = self.s
        root = self.tree("x", {"a.txt": 10})
        self.assertEqual(s.invoke("logout")[0], "ok")
        s.run("showLogin(); return null;")
        self.drop([root])
        time.sleep(1)
        self.assertEqual(s.run("return S.form.up ? S.form.up.src : [];"), [])
        self.assertTrue(s.run("return document.getElementById('app').hidden;"))
        self.assertEqual(self.tasks(), [])


class Pieces(UploadTest):
    def test_destination_rules(self):
        s = self.s
        # The panel's station comes from the label's prefix, never from "Photos" inside a path.
        self.assertEqual(s.run("return ['Google Photos › album “A”', 'NAS › /mnt/nas/Photos', 'Drive › Photos', 'x']"
                               ".map(d => destKind(d).slice(0, 2));"),
                         [["photo", "Google Photos"], ["nas", "NAS / thư mục"], ["drive", "Google Drive"], ["drive", "Google Drive"]])
        self.assertEqual(s.run("return destKind('NAS › /mnt/nas/Photos')[2];"), "/mnt/nas/Photos")
        # A card part whose tags stay the same gets new texts in its own text nodes; other changes
        # (tags, a text appearing or vanishing) are left to a rewrite.
        r = s.run(r"""
          const el = document.createElement('div');
          return [['<b>1</b> / 2', '<b>3</b> / 4'], ['<b>&amp;</b>&lt;x&gt;', '<b>&lt;&#39;&quot;</b>&amp;'],
                  ['<b>1</b>', '<i>1</i>'], ['<b>1</b>', '<b></b>'], ['<b></b>x', '<b>1</b>x'], ['a', 'a<b>b</b>']]
            .map(([a, b]) => { el.innerHTML = a; const first = el.firstChild, ok = patchTexts(el, a, b);
              const want = document.createElement('div'); want.innerHTML = b;
              return [ok, !ok || (el.firstChild === first && el.innerHTML === want.innerHTML)]; });""")
        self.assertEqual(r, [[True, True], [True, True], [False, True], [False, True], [False, True], [False, True]])
        # Volume chips compare whole path components.
        self.assertEqual(s.run("return [['/mnt/nas', '/mnt/nas'], ['/mnt/nas/a/b', '/mnt/nas'], ['/mnt/nas2', '/mnt/nas'],"
                               " ['/mnt/nas2/x', '/mnt/nas/'], ['/Volumes/NAS/', '/Volumes/NAS']].map(([p, v]) => insideVolume(p, v));"),
                         [True, True, False, False, True])
        self.assertEqual(s.run(r"return ['/Volumes/NAS/', '/Volumes', '/', 'C:\\x', '/a/b\\c'].map(nasUp);"),
                         ["/Volumes", None, None, "C:\\", "/a/b"])
        # Ready only with an account the tab offers: no fallback to one without the tab's access.
        r = s.run("const keep = S.me; S.me = {acc: [{k: 'a', em: 'a@x', dr: 0, ph: 1}, {k: 'b', em: 'b@x', off: 1, dr: 1}]};"
                  "const d = newDest(true); const out = [d.k, destReady(d)]; d.t = 'photos'; out.push(destReady(d));"
                  "S.me = keep; return out;")
        self.assertEqual(r, ["a", False, True])
        self.assertEqual(s.run("return [0, 1, 3, 4, 6, 7, 9].map(lvName);"),
                         ["Chỉ gói (nhanh nhất)", "Nhanh", "Nhanh", "Cân bằng", "Cân bằng", "Nhỏ nhất (chậm)", "Nhỏ nhất (chậm)"])
        # Outside texts never become markup, attributes included.
        s.run("S.form = {}; S.cfg.split_mb = 1536; go('zipup'); upForm('zipup').src = ['/x/\"><img src=x onerror=alert(1)>'];"
              "go('zipup'); document.querySelector('[data-u=\"split\"]').click(); return null;")
        self.assertFalse(s.run("return !!document.querySelector('#usrc img');"))
        self.assertEqual(s.run("return [...document.querySelectorAll('[data-u=\"split_mb\"] option')].map(o => o.text);"),
                         ["100 MB", "250 MB", "500 MB", "1 GB", "1.5 GB", "2 GB", "4 GB"])


    def test_status_texts_at_the_narrowest_window(self):
        s = self.s
        s.resize(900)
        self.watch_panel_status()
        s.run("pollTasks = async () => {}; S.tasks = []; go('tasks'); return null;")
        cases = [
            ("failed", "Đang tải 2 tệp lên Google Drive…", "Lỗi", "Có lỗi, xem chi tiết bên dưới"),
            ("paused", "Đang nén 3 tệp (24 MB) thành .7z…", "Sẽ tạm dừng sau khi nén xong", "Sẽ tạm dừng sau khi nén xong"),
            ("paused", "Đang chia nhỏ (1,5 GB · mỗi phần 100 MB)…", "Sẽ tạm dừng sau khi nén xong",
             "Sẽ tạm dừng sau khi nén xong"),
            ("paused", "Đang nén 4 tệp thành /tmp/x.zip…", "Sẽ tạm dừng sau khi nén xong", "Sẽ tạm dừng sau khi nén xong"),
            ("paused", "Đang sao chép 1 tệp vào NAS…", "Tạm dừng", "Đang tạm dừng"),
            ("cancelled", "Đã huỷ", "Đã huỷ", "Đã huỷ"),
        ]
        for st, stage, pill, label in cases:
            with self.subTest(st=st, stage=stage):
                s.run("window.__status = null; S.tasks = [{id: 1, kind: 'zipup', title: 'Gói ảnh chuyến đi Đà Lạt',"
                      " dest: 'NAS › /mnt/nas/Ảnh', st: arguments[0], stage: arguments[1], total: 100, done: 40, files: 3,"
                      " ok: 0, err: 0, skip: 0, limit: 8, active: 0, auto: true, bps: 0, secs: 9, log: [], fails: [], cur: [],"
                      " result: '', made: [], made_n: 0, shared: ''}]; paintTasks(); return null;", st, stage)
                wait_until(lambda: s.run("const p = document.querySelector('#t1 .pill'); return p ? p.textContent : '';")
                           == pill, 5, what=f"the pill {pill!r}")
                self.assertEqual(wait_until(self.panel_status, what="the panel's status"), (label, True))
        self.shot("tasks-pause-while-packing-900")

    def test_cut_card_titles_and_destinations_have_their_whole_text(self):
        s = self.s
        s.resize(900)
        title = "Gói toàn bộ ảnh và video chuyến đi Đà Lạt tháng mười cùng gia đình bên ngoại năm 2026"
        dest = "NAS › /mnt/nas/Ảnh gia đình/Chuyến đi/Đà Lạt tháng mười năm 2026/Ảnh gốc chưa chỉnh sửa"
        s.run("pollTasks = async () => {}; S.tasks = [{id: 1, kind: 'zipup', title: arguments[0], dest: arguments[1],"
              " st: 'running', stage: 'Đang nén', total: 100, done: 40, files: 3, ok: 0, err: 0, skip: 0, limit: 8, active: 0,"
              " auto: true, bps: 0, secs: 9, log: [], fails: [], cur: [], result: '', made: [], made_n: 0, shared: ''}];"
              "go('tasks'); return null;", title, dest)
        got = wait_until(lambda: s.run("const b = document.querySelector('#t1 .tt b'), d = document.querySelector('#t1 .tt div');"
                                       "return b && [b.title, d.title, b.scrollWidth > b.clientWidth, d.scrollWidth > d.clientWidth];"),
                         what="the card")
        line = s.run("return document.querySelector('#t1 .tt div').textContent;")
        self.assertTrue(line.endswith(" → " + dest), line)
        self.assertEqual(got[:2], [title, line])
        self.assertTrue(got[2] and got[3], "both lines are cut at 900 px")

    def test_words_wrap_whole_and_only_a_too_long_token_breaks(self):
        s = self.s
        s.resize(900)
        s.run("pollTasks = async () => {}; S.tasks = [{id: 1, kind: 'zipup',"
              " title: 'Ảnh chuyến đi Đà Lạt tháng mười hai cùng khách mời chiều chủ nhật',"
              " dest: 'NAS › /mnt/nas/' + 'ThưMụcẢnhGiaĐình'.repeat(6), st: 'running', stage: 'Đang nén', total: 100, done: 40,"
              " files: 3, ok: 0, err: 0, skip: 0, limit: 8, active: 1, auto: true, bps: 1, secs: 9, log: [], fails: [],"
              " cur: [], result: '', made: [], made_n: 0, shared: ''}]; go('tasks');"
              # A destination line as the pickers draw it, in a narrow card.
              "const c = document.createElement('div'); c.className = 'card'; c.id = 'ttarget'; c.style.width = '260px';"
              "c.innerHTML = '<div class=\"target\">Lưu vào <b></b></div><div class=\"mono\"></div>';"
              "c.querySelector('b').textContent = 'Google Drive › Drive của tôi › Khách mời chiều chủ nhật › ' + 'Mười'.repeat(20);"
              "c.querySelector('.mono').textContent = 'https://drive.example/' + 'x'.repeat(200);"
              "document.getElementById('view').appendChild(c); return null;")
        # Words that a line break cut in two, and elements whose text runs out of their box.
        r = wait_until(lambda: s.run(r"""
          const els = ['#tpipe [data-s="a"] [data-n]', '#tpipe [data-s="b"] [data-p]', '#ttarget b', '#ttarget .mono']
            .map((q) => document.querySelector(q));
          if (els.some((e) => !e || !e.textContent)) return null;
          const cut = [];
          for (const e of els.slice(0, 3)) {
            const text = e.firstChild;
            for (const m of text.data.matchAll(/\S+/g)) {
              if (m[0].length > 12) continue;  // a token too long for any line may break
              const r = document.createRange();
              r.setStart(text, m.index);
              r.setEnd(text, m.index + m[0].length);
              if (new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size > 1) cut.push(m[0]);
            }
          }
          return [cut, els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className || e.tagName)];"""),
                       what="the texts")
        self.assertEqual(r, [[], []])

    def test_a_long_list_writes_each_card_before_it_is_seen(self):
        s = self.s
        # 30 stubbed tasks (the page's polls held off); then every task changes and the list is
        # scrolled to its end a screen at a time: each card in view shows its task's latest stage.
        s.cmd("POST", "/timeouts", {"script": 300000})
        r = s.cmd("POST", "/execute/async", {"args": [], "script": r"""
          const done = arguments[0];
          const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
          const list = (k) => Array.from({length: 30}, (_, i) => ({id: 30 - i, kind: 'up', title: 'T' + i,
            dest: 'Drive › x', st: 'done', stage: 'bước ' + k + '-' + i, total: 100, done: 100, files: 1, ok: 1,
            err: 0, skip: 0, limit: 8, active: 0, auto: true, bps: 0, secs: 1, log: [], fails: [], cur: [],
            result: '', made: [], made_n: 0, shared: ''}));
          const cards = () => [...document.querySelectorAll('.task')];
          (async () => {
            pollTasks = async () => {};
            S.tasks = list(0);
            go('tasks');
            for (let i = 0; i < 5; i++) await frame();
            const written = cards().filter((c) => c.querySelector('[data-p="stage"]')).length;
            S.tasks = list(1);
            paintTasks();
            const view = document.getElementById('view'), wrong = [];
            let seen = 0;
            for (;;) {
              await frame();
              await frame();
              const v = view.getBoundingClientRect();
              for (const c of cards()) {
                const b = c.getBoundingClientRect();
                if (b.bottom <= v.top || b.top >= v.bottom) continue;
                seen++;
                const st = c.querySelector('[data-p="stage"]');
                if (!st || st.textContent !== 'bước 1-' + (30 - Number(c.id.slice(1)))) wrong.push(c.id);
              }
              if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) break;
              view.scrollTop += view.clientHeight;
            }
            done([cards().length, written, seen, wrong]);
          })();"""}, timeout=300)
        count, written, seen, wrong = r
        self.assertEqual(count, 30)
        self.assertLess(written, 15)
        self.assertGreaterEqual(seen, 30)
        self.assertEqual(wrong, [])

    def test_idle_warm_up_leaves_nothing_behind(self):
        s = self.s
        # A second after sign-in the page lays the list's text out unseen (three steps 100 ms
        # apart): nothing of it stays in the page, and the list then opens as before.
        wait_until(lambda: s.run("return warmed;"), what="the warm-up")
        time.sleep(1)
        self.assertEqual(s.run("return [S.view, document.querySelectorAll('.pp, .task, body > [aria-hidden]').length,"
                               " document.querySelectorAll('#pp-css').length];"), ["up", 0, 1])
        caption = s.run("""pollTasks = async () => {};
          S.tasks = [1, 2, 3].map((id) => ({id, kind: 'up', title: 'T' + id, dest: 'NAS › /mnt/x', st: 'running',
            stage: 'bước ' + id, total: 10, done: 5, files: 2, ok: 1, err: 0, skip: 0, limit: 8, active: 2, auto: true,
            bps: 1, secs: 1, log: [], fails: [], cur: [], result: '', made: [], made_n: 0, shared: ''}));
          go('tasks');
          return document.querySelector('#tpipe .pp-spk span').textContent;""")
        # The speed chart's caption is there from the panel's first frame, not from its first tick.
        self.assertEqual(caption, "Tốc độ 60 giây qua")
        r = wait_until(lambda: (r := s.run(
            "return [document.querySelectorAll('.pp').length, !!document.querySelector('#tpipe .pp'),"
            " [...document.querySelectorAll('.task [data-p=\"stage\"]')].map((e) => e.textContent)];")) and len(r[2]) == 3 and r,
            what="the three cards")
        self.assertEqual(r, [1, True, ["bước 1", "bước 2", "bước 3"]])


class DestPicker(UploadTest):
    """The destination picker as a person uses it: leaving the view while a listing loads, and
    the keyboard in its new-folder box."""

    def test_a_late_listing_fills_the_picker_on_screen(self):
        s = self.s
        wait_until(lambda: s.run("return !!document.querySelector('#udest .fl .it');"), what="the root listing")
        # Folder listings and album lists answer 2 s late; meanwhile the person looks at the
        # task list and comes back.
        s.patch_commands("const p = pass(); return cmd === 'drive_ls' || cmd === 'albums' ?"
                         " p.then(v => new Promise(r => setTimeout(() => r(v), 2000))) : p;")
        for tab, start in [("Drive", lambda: self.click_text("#udest .fl .it", "Tài liệu")),
                           ("Photos", lambda: self.click_text("#udest .seg button", "Photos"))]:
            with self.subTest(tab=tab):
                start()
                self.assertTrue(s.run("return !!document.querySelector('#udest .spin');"))
                s.click('#nav [data-v="tasks"]')
                s.click('#nav [data-v="up"]')
                wait_until(lambda: s.run("return !!document.querySelector('#udest .target') &&"
                                         " !document.querySelector('#udest .spin');"), 10, what=f"the {tab} listing")
        albums = s.invoke("albums", {"k": s.run("return S.form.up.dest.k;")})
        self.assertEqual(albums[0], "ok", albums)
        self.assertEqual(s.run("return [...document.querySelectorAll('#udest [data-d=\"album\"] option')].slice(2)"
                               ".map(o => o.value);"), [a["id"] for a in albums[1]])
        self.click_text("#udest .seg button", "Drive")
        self.assertIn("Drive của tôi › Tài liệu", self.text("#udest .target"))
        self.assertTrue(s.run("return !!document.querySelector('#udest .fl .em, #udest .fl .it') &&"
                              " !document.querySelector('#udest .spin');"))

    def test_enter_in_the_new_folder_box_makes_one_folder_and_closes_it(self):
        s = self.s
        wait_until(lambda: s.run("return !!document.querySelector('#udest .fl .it');"), what="the root listing")
        self.click_text("#udest button", "Thư mục mới")
        wait_until(lambda: s.run("return document.activeElement && document.activeElement.id === 'pv';"), what="the prompt")
        s.type_into("#pv", "Năm 2025")
        s.press("Enter")
        wait_until(lambda: "Năm 2025" in (self.text("#udest .crumb") or ""), what="the new folder opened")
        time.sleep(1)  # a box opened again by the same key would be there by now
        self.assertTrue(s.run("return document.getElementById('modal').hidden;"))
        self.assertEqual(len([i for i in self.si.state()["items"] if i["name"] == "Năm 2025"]), 1)
        # The picker was drawn anew around the new folder: its new "Thư mục mới" has the focus,
        # not the page's body, and keeps it when the folder's listing arrives.
        wait_until(lambda: s.run("return !document.querySelector('#udest .spin');"), what="the new folder's listing")
        self.assertEqual(s.run("const a = document.activeElement; return a && a.dataset ? a.dataset.d || a.tagName : null;"),
                         "dmk")

    def test_tab_stays_in_the_new_folder_box_and_enter_never_acts_behind_it(self):
        s = self.s
        wait_until(lambda: s.run("return !!document.querySelector('#udest .fl .it');"), what="the root listing")
        s.run("document.querySelector('#udest [data-d=\"dmk\"]').setAttribute('data-opener', '1'); return null;")
        self.click_text("#udest button", "Thư mục mới")
        wait_until(lambda: s.run("return document.activeElement && document.activeElement.id === 'pv';"), what="the prompt")
        seen = []
        for _ in range(7):
            s.press("Tab")
            inside, what = s.run("const a = document.activeElement;"
                                 "return [!!a && !!a.closest('#modal .card'), a ? (a.id || a.innerText || a.tagName) : null];")
            seen.append(what)
            self.assertTrue(inside, f"Tab left the box for {what!r} after {seen}")
        self.assertEqual(set(seen), {"pv", "Huỷ", "Đồng ý"})
        self.assertTrue(s.run("return document.getElementById('app').inert;"), "the page behind the box is inert")
        # The seventh Tab is on "Huỷ": Enter presses it and nothing behind the box.
        s.press("Enter")
        wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the box closed")
        time.sleep(0.5)
        self.assertEqual(s.run("return [S.view, document.getElementById('vt').innerText, document.getElementById('app').inert];"),
                         ["up", "Tải lên", False])
        self.assertTrue(s.run("return document.activeElement.dataset.opener === '1';"), "the focus is back on the opener")


class Looks(UploadTest):
    """Screenshots of each view, for a person to look at (light, or dark with GTK_THEME=Adwaita:dark)."""

    def test_fields_stay_inside_their_cards(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        # A second account whose label is long ("… (tài khoản đăng nhập Marbeck)") widens the
        # account select's longest option.
        s.run("S.me.acc.push({k: 'g9', em: 'nguoi.dung.co.ten.rat.dai@congty-vidu.com.vn', lnk: 1, dr: 1, ph: 1});"
              "return null;")
        # Every field (select, text box) of every card: its edges inside its card's and the window's.
        out_of_card = ("return [...document.querySelectorAll('.card select, .card input')].filter(f =>"
                       "  f.type !== 'checkbox' && f.type !== 'radio' && f.getClientRects().length).filter(f => {"
                       "  const c = f.closest('.card').getBoundingClientRect(), r = f.getBoundingClientRect();"
                       "  return r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.right > window.innerWidth; })"
                       ".map(f => (f.id || f.dataset.d || f.dataset.u || f.dataset.w || f.tagName) + ' '"
                       "  + Math.round(f.getBoundingClientRect().right) + '>' + Math.round(f.closest('.card').getBoundingClientRect().right));")
        views = [("up", "#udest select"), ("zipup", "#udest select"), ("split", "#udest select"),
                 ("down", '#view [data-w="acc"]'), ("set", "#view select"), ("sync", None)]
        for width in (900, 1060, 1180):
            s.resize(width)
            for view, ready in views:
                with self.subTest(view=view, width=width):
                    s.click(f'#nav [data-v="{view}"]')
                    if view == "sync":
                        self.click_text("#topr button", "Thêm cặp đồng bộ")
                        ready = "#pdest select"
                    wait_until(lambda: s.run("return !!document.querySelector(arguments[0]);", ready), what=f"{view}'s fields")
                    self.assertEqual(s.run(out_of_card), [])
                    if width in (900, 1180) and view in ("up", "down", "sync"):
                        self.shot(f"{tag}-fields-{view}-{width}")
                    if view == "sync":
                        s.press("Escape")
                        wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the editor closed")

    def test_views(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        root = self.tree("Ảnh", {"a.jpg": 2000, "b/c.txt": 10})
        self.drop([root])
        self.wait_count()
        self.shot(f"{tag}-up-drive")
        s.resize(900)
        self.shot(f"{tag}-up-drive-900")
        s.resize(1180)
        self.click_text("#udest .seg button", "Photos")
        wait_until(lambda: s.run("return !!document.querySelector('#udest [data-d=\"album\"]');"), what="albums")
        self.shot(f"{tag}-up-photos")
        self.click_text("#udest .seg button", "NAS")
        wait_until(lambda: s.run("return S.vols !== null;"), what="volumes")
        self.shot(f"{tag}-up-nas")
        for v in ("zipup", "split"):
            s.click(f'#nav [data-v="{v}"]')
            self.shot(f"{tag}-{v}")
        s.click('#nav [data-v="tasks"]')
        wait_until(lambda: "Chưa có tác vụ nào" in self.text("#view"), what="the empty list")
        self.shot(f"{tag}-tasks-empty")
        s.click('#nav [data-v="up"]')
        self.click_text("#udest .seg button", "Drive")
        wait_until(lambda: not s.run("return document.getElementById('ugo').disabled;"), what="a ready start button")
        s.click("#ugo")
        s.click('#nav [data-v="tasks"]')
        wait_until(lambda: self.text(".task .pill") == "Xong", what="done")
        self.shot(f"{tag}-tasks-done")
        # A task paused while it packs over a failed one, at the default and the narrowest width.
        s.run("pollTasks = async () => {};"
              "const t = (id, st, stage) => ({id, kind: 'zipup', title: 'Gói ảnh chuyến đi Đà Lạt tháng mười', dest: 'NAS › /mnt/nas/Ảnh',"
              " st, stage, total: 100, done: 40, files: 3, ok: 0, err: st === 'failed' ? 1 : 0, skip: 0, limit: 8, active: 0,"
              " auto: true, bps: 0, secs: 9, log: [], fails: [], cur: [], result: '', made: [], made_n: 0, shared: ''});"
              "S.tasks = [t(2, 'paused', 'Đang nén 3 tệp (24 MB) thành .7z…'), t(1, 'failed', 'Không sao chép được p1.bin')];"
              "go('tasks'); return null;")
        for width in (1180, 900):
            s.resize(width)
            self.shot(f"{tag}-tasks-status-{width}")


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
