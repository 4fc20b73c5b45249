"""Folder sync in the real window against velantra-standin: the sync view, its pair editor around the
destination picker, runs by hand and their results.

Run: python3 test_sync.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import filecmp
import os
import shutil
import tempfile
import time

import test_upload
from test_upload import UploadTest
from webdriver import WebDriverError, run_tests, wait_until


class SyncTest(UploadTest):
    """Signed in against the stand-in; the folder chooser answers with <tmp>/Máy, whose parent
    also holds the NAS folder, so the picker reaches it by going up a level."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="velantra-sync-")
        self.local = os.path.join(self.base, "Máy")
        os.makedirs(os.path.join(self.base, "NAS"))
        self.more_env = {"VELANTRA_TEST_PICK": self.local}
        self.tree_at(self.local, {"a.jpg": 3000, "Chuyến/b.png": 70000, "Chuyến/ghi chú.txt": 12})
        super().setUp()
        self.s.click('#nav [data-v="sync"]')

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.base, ignore_errors=True)

    def tree_at(self, root, files):
        for rel, size in files.items():
            p = os.path.join(root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(os.urandom(size))

    def save_nas_pair(self, name, mode="up", on=True):
        """Saves a pair from the local folder to <tmp>/NAS through the command, as the editor would."""
        pair = {"id": "", "name": name, "local": self.local, "dest": {"t": "nas", "path": os.path.join(self.base, "NAS")},
                "mode": mode, "del": False, "every": 0, "on": on, "last": 0, "msg": ""}
        self.assertEqual(self.s.invoke("sync_save", {"pair": pair})[0], "ok")

    def pairs(self):
        r = self.s.invoke("sync_list")
        self.assertEqual(r[0], "ok", r)
        return r[1]

    def editor(self):
        return self.s.run("const c = document.querySelector('#modal .card[data-keep]');"
                          "return c && !c.hidden ? c.innerText : null;")

    def open_editor(self, css='#topr [data-s="add"]'):
        # A card drawn anew (a re-read of the list) at the moment of the click swallows it, as it
        # would a person's: click once more, as they would.
        for attempt in range(3):
            self.click(css)
            try:
                wait_until(self.editor, 5 if attempt < 2 else 20, what="the pair editor")
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.settled()

    def value(self, css):
        return self.s.run("const e = document.querySelector(arguments[0]);"
                          "return e ? (e.type === 'checkbox' ? e.checked : e.value) : null;", css)

    def set_value(self, css, v):
        self.s.run("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                   "e.dispatchEvent(new Event('change', {bubbles: true})); return null;", css, v)

    def pick_local(self):
        self.click_text("#modal button", "Chọn…")
        wait_until(lambda: self.value("#plocal") == self.local, what="the chosen local folder")

    def click(self, css):
        """A real click; a card drawn anew between finding and clicking is found again."""
        for attempt in range(5):
            try:
                self.s.click(css)
                return
            except WebDriverError as e:
                if e.error != "stale element reference" or attempt == 4:
                    raise
                time.sleep(0.2)

    def settled(self):
        """The picker has loaded what it shows (it repaints when a list arrives)."""
        wait_until(lambda: self.s.run("return !document.querySelector('#pdest .spin');"), what="the picker's lists")

    def save(self):
        self.click_text("#modal .acts button", "Lưu")
        wait_until(lambda: self.s.run("return document.getElementById('modal').hidden;"), what="the editor to close")

    def card_text(self, i=0):
        return self.s.run("const c = document.querySelectorAll('#view .pair')[arguments[0]]; return c ? c.innerText : null;", i)

    def wait_result(self, pid, timeout=60):
        def ended():
            p = next(p for p in self.pairs() if p["id"] == pid)
            return p["task"] is None and p["last"] > 0 and p
        return wait_until(ended, timeout, 0.3, what="the run's result")


class NasPair(SyncTest):
    def test_add_run_edit_toggle_delete(self):
        s = self.s
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), what="the empty list")
        self.open_editor()
        # A new pair: two-way, no deletions, every 30 minutes.
        self.assertIn("Thêm cặp đồng bộ", self.editor())
        self.assertEqual(self.value("#pmode"), "two")
        self.assertIn("Hai chiều — Tệp mới hơn thắng, giữ hai bên giống nhau",
                      s.run("const m = document.getElementById('pmode'); return m.options[m.selectedIndex].text;"))
        self.assertFalse(self.value("#pdel"))
        self.assertEqual(self.value("#pevery"), "30")
        # Saving asks for what is missing, in order.
        self.click_text("#modal .acts button", "Lưu")
        wait_until(lambda: "Hãy chọn thư mục trên máy" in (self.text("#toast") or ""), what="the missing local folder")
        self.pick_local()
        self.assertEqual(self.value("#pname"), "Máy")
        # A folder made from inside the editor opens a box above it; the editor comes back whole.
        self.click_text("#pdest .seg button", "NAS")
        self.settled()
        self.click_text("#pdest button", "Chọn thư mục")
        wait_until(lambda: self.local in (self.text("#pdest .target") or ""), what="the chooser's folder")
        self.settled()
        s.click('#pdest [data-d="up"]')
        wait_until(lambda: (self.text("#pdest .target") or "").endswith(self.base), what="the folder above")
        self.settled()
        self.click_text("#pdest button", "Thư mục mới")
        self.answer_prompt("Sao lưu")
        nas = os.path.join(self.base, "Sao lưu")
        wait_until(lambda: (self.text("#pdest .target") or "").endswith(nas), what="the new NAS folder chosen")
        self.assertEqual(self.value("#plocal"), self.local)
        self.assertEqual(self.value("#pname"), "Máy")
        s.run("const n = document.getElementById('pname'); n.value = 'Ảnh <b>nhà</b>'; return null;")
        s.click("#pdel")
        # Run by hand only: a pair that runs on its own would be started by the scheduler's next
        # tick (it has never run), racing the run by hand below.
        s.run("document.getElementById('pevery').value = '0'; return null;")
        self.shot("sync-editor-nas")
        # Two clicks on "Lưu": one pair.
        s.run("const b = [...document.querySelectorAll('#modal .acts button')].pop(); b.click(); b.click(); return null;")
        wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the editor to close")
        wait_until(lambda: "Đã lưu cặp đồng bộ" in (self.text("#toast") or ""), what="the saved toast")
        ps = self.pairs()
        self.assertEqual(len(ps), 1)
        p = ps[0]
        self.assertEqual((p["name"], p["local"], p["dest"], p["mode"], p["del"], p["every"], p["on"], p["last"], p["msg"]),
                         ("Ảnh <b>nhà</b>", self.local, {"t": "nas", "path": nas}, "two", True, 0, True, 0, ""))
        card = wait_until(lambda: self.card_text(), what="the pair's card")
        self.assertIn("Ảnh <b>nhà</b>", card)
        self.assertIn("Hai chiều · đồng bộ cả xoá · chỉ chạy tay", card)
        self.assertIn("NAS › " + nas, card)
        self.assertIn("Lần chạy: chưa chạy", card)
        self.assertFalse(s.run("return !!document.querySelector('#view .pair b b');"))  # text, never markup

        # Run by hand: the button is dead until the reply, the list shows the result.
        s.run("const b = document.querySelector('#view [data-s=\"run\"]'); b.click(); b.click(); return null;")
        wait_until(lambda: "Đã bắt đầu đồng bộ" in (self.text("#toast") or ""), what="the started toast")
        p = self.wait_result(p["id"])
        self.assertTrue(p["msg"].startswith("Đồng bộ xong: 3 lên · 0 về · 0 xoá"), p["msg"])
        self.assertEqual(len([t for t in self.tasks() if t["kind"] == "sync"]), 1)
        cmp = filecmp.dircmp(self.local, nas)
        self.assertEqual((cmp.left_only, cmp.right_only, cmp.diff_files), ([], [], []))
        self.assertEqual(filecmp.cmpfiles(os.path.join(self.local, "Chuyến"), os.path.join(nas, "Chuyến"),
                                          ["b.png", "ghi chú.txt"], shallow=False)[0], ["b.png", "ghi chú.txt"])
        wait_until(lambda: "Đồng bộ xong: 3 lên" in (self.card_text() or ""), what="the result on the card")
        self.assertIn("Lần chạy: vừa xong", self.card_text())
        self.shot("sync-list-nas")
        # A second run finds nothing to do.
        self.click_text("#view .pair button", "Chạy ngay")
        p = wait_until(lambda: (q := self.pairs()[0])["msg"].startswith("Đã đồng bộ") and q, 60, 0.3, what="the second result")
        self.assertEqual(p["msg"], "Đã đồng bộ (3 tệp giống nhau).")

        # Edit: a stored interval the list lacks (45) keeps its own entry and is saved as it was.
        stored = dict(p, every=45)
        for k in ("label", "task"):
            stored.pop(k)
        self.assertEqual(s.invoke("sync_save", {"pair": stored})[0], "ok")
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: "tự chạy mỗi 45 phút" in (self.card_text() or ""), what="the stored interval")
        self.open_editor('#view [data-s="edit"]')
        self.assertIn("Sửa cặp đồng bộ", self.editor())
        self.assertEqual(self.value("#pevery"), "45")
        self.assertEqual(s.run("return [...document.querySelectorAll('#pevery option')].map(o => o.text);"),
                         ["Chỉ chạy tay", "Mỗi 5 phút", "Mỗi 15 phút", "Mỗi 30 phút", "Mỗi 45 phút", "Mỗi giờ", "Mỗi 6 giờ", "Mỗi ngày"])
        self.assertTrue(self.value("#pdel"))
        wait_until(lambda: (self.text("#pdest .target") or "").endswith(nas), what="the stored NAS folder")
        s.run("const n = document.getElementById('pname'); n.value = 'Ảnh nhà'; return null;")
        self.save()
        p = self.pairs()[0]
        self.assertEqual((p["name"], p["every"], p["dest"], p["del"]), ("Ảnh nhà", 45, {"t": "nas", "path": nas}, True))
        self.assertTrue(p["msg"].startswith("Đã đồng bộ"), "the last result is kept")

        # Off and on: at once, nothing redrawn. The time since the run is held still first: on a
        # slow machine "vừa xong" can turn into "1 phút trước" between the clicks, and that change
        # rightly redraws the card.
        wait_until(lambda: "Ảnh nhà" in (self.card_text() or ""), what="the renamed card")
        s.run("ago = () => 'lúc nãy'; syncView(); return null;")
        wait_until(lambda: "Lần chạy: lúc nãy" in (self.card_text() or ""), what="the held time on the card")
        s.run("window.__card = document.querySelector('#view .pair'); return null;")
        self.click('#view .pair .tog span')
        wait_until(lambda: self.pairs()[0]["on"] is False, what="switched off")
        self.assertEqual(s.run("return document.querySelector('#view .pair .tog').title;"), "Đang tắt")
        self.click('#view .pair .tog span')
        wait_until(lambda: self.pairs()[0]["on"] is True, what="switched on")
        self.assertTrue(s.run("return window.__card === document.querySelector('#view .pair');"))

        # Delete asks first; declining keeps the pair.
        self.click('#view [data-s="del"]')
        wait_until(lambda: "Xoá cặp đồng bộ?" in (self.text("#modal") or ""), what="the question")
        self.assertIn("Chỉ xoá thiết lập đồng bộ, không xoá tệp ở hai bên.", self.text("#modal"))
        self.click_text("#modal .acts button", "Huỷ")
        self.assertEqual(len(self.pairs()), 1)
        self.click('#view [data-s="del"]')
        wait_until(lambda: "Xoá cặp đồng bộ?" in (self.text("#modal") or ""), what="the question")
        self.click_text("#modal .acts button", "Xoá")
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), what="the empty list")
        self.assertEqual(self.pairs(), [])
        self.assertTrue(os.path.exists(os.path.join(nas, "a.jpg")), "deleting a pair deletes no file")

    def test_refusals_keep_the_editor_open(self):
        self.open_editor()
        self.pick_local()
        self.click_text("#pdest .seg button", "NAS")
        # The chooser's folder itself: the two sides would be one folder.
        self.click_text("#pdest button", "Chọn thư mục")
        wait_until(lambda: self.local in (self.text("#pdest .target") or ""), what="the chooser's folder")
        self.click_text("#modal .acts button", "Lưu")
        wait_until(lambda: "không được lồng vào nhau" in (self.text("#toast") or ""), what="the nesting refusal")
        self.assertIsNotNone(self.editor())
        self.assertFalse(self.s.run("return [...document.querySelectorAll('#modal .acts button')].pop().disabled;"))
        self.assertEqual(self.pairs(), [])


class PhotosPair(SyncTest):
    def test_photos_pair_sends_each_photo_once(self):
        s = self.s
        self.open_editor()
        self.pick_local()
        s.click("#pdel")
        self.set_value("#pmode", "down")
        self.click_text("#pdest .seg button", "Photos")
        wait_until(lambda: s.run("return !!document.querySelector('#pdest [data-d=\"album\"]');"), what="albums")
        self.settled()
        # Photos only receives: one way up, no deletions, both locked.
        self.assertEqual((self.value("#pmode"), self.value("#pdel")), ("up", False))
        self.assertTrue(s.run("return document.getElementById('pmode').disabled && document.getElementById('pdel').disabled;"))
        self.set_value('#pdest [data-d="album"]', "+")
        wait_until(lambda: s.run("return !!document.querySelector('#pdest [data-d=\"title\"]');"), what="the album name")
        self.click_text("#modal .acts button", "Lưu")
        wait_until(lambda: "Hãy nhập tên album mới" in (self.text("#toast") or ""), what="the missing album name")
        s.run("const t = document.querySelector('#pdest [data-d=\"title\"]'); t.value = 'Đà Lạt';"
              "t.dispatchEvent(new Event('input', {bubbles: true})); return null;")
        # By hand only, as above: the scheduler would otherwise race the run by hand.
        s.run("document.getElementById('pevery').value = '0'; return null;")
        self.shot("sync-editor-photos")
        self.save()
        p = self.pairs()[0]
        self.assertEqual((p["dest"]["t"], p["dest"]["title"], p["mode"], p["del"]), ("photos", "Đà Lạt", "up", False))
        wait_until(lambda: "Google Photos › album mới “Đà Lạt”" in (self.card_text() or ""), what="the card")
        self.assertIn("Máy → nơi lưu · chỉ chạy tay", self.card_text())

        self.click_text("#view .pair button", "Chạy ngay")
        p = self.wait_result(p["id"])
        self.assertEqual(p["msg"], "Đã đưa 2 ảnh / video lên Google Photos")
        st = self.si.state()
        self.assertEqual(sorted(m["filename"] for m in st["media"]), ["a.jpg", "b.png"])
        wait_until(lambda: "Đã đưa 2 ảnh / video" in (self.card_text() or ""), what="the result on the card")
        self.shot("sync-list-photos")
        # A second run adds nothing; the pair opens again on its new album.
        self.click_text("#view .pair button", "Chạy ngay")
        wait_until(lambda: self.pairs()[0]["msg"] == "Đã đồng bộ, không có ảnh / video mới.", 60, 0.3, what="the second result")
        self.assertEqual(len(self.si.state()["media"]), 2)
        self.open_editor('#view [data-s="edit"]')
        wait_until(lambda: "Google Photos" in (self.text("#pdest .target") or ""), what="the stored destination")
        self.settled()
        self.assertTrue(s.run("return document.getElementById('pmode').disabled;"))
        # Going back to Drive unlocks direction and deletion and leaves them as they were.
        self.click_text("#pdest .seg button", "Drive")
        self.assertFalse(s.run("return document.getElementById('pmode').disabled || document.getElementById('pdel').disabled;"))
        self.assertEqual((self.value("#pmode"), self.value("#pdel")), ("up", False))


class Page(SyncTest):
    def test_reread_waits_for_an_open_box_and_texts_stay_text(self):
        s = self.s
        nas = os.path.join(self.base, "NAS")
        self.save_nas_pair("<img src=x onerror=\"window.__x=1\">", mode="sideways", on=False)
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: self.card_text(), what="the card")
        self.assertFalse(s.run("return !!document.querySelector('#view img') || !!window.__x;"))
        self.assertIn("chỉ chạy tay", self.card_text())
        self.assertEqual(s.run("return document.querySelector('#view .pair .tog').title;"), "Đang tắt")
        # An unknown direction is shown as it stands.
        s.run("syncPaint([{ id: 'x', name: 'n', local: '/l', dest: {t: 'drive'}, mode: 'sideways', del: true, every: 5,"
              " on: true, last: 0, msg: '<b>m</b>', label: 'Drive › A', task: 7 }]); return null;")
        self.assertIn("sideways · đồng bộ cả xoá · tự chạy mỗi 5 phút", self.card_text())
        self.assertIn("Lần chạy: chưa chạy · <b>m</b>", self.card_text())
        self.assertIn("Đang chạy", self.card_text())
        # The re-read due while a question is open waits; once it closes the list is read again
        # and the finished pair shows "Chạy ngay".
        self.click('#view [data-s="del"]')
        wait_until(lambda: "Xoá cặp đồng bộ?" in (self.text("#modal") or ""), what="the question")
        time.sleep(4.5)
        self.assertIn("Đang chạy", self.card_text())
        self.assertTrue(s.run("return !!S.syncT;"), "a re-read stays pending")
        self.click_text("#modal .acts button", "Huỷ")
        wait_until(lambda: "Chạy ngay" in (self.card_text() or ""), 10, what="the re-read after the box closed")
        self.assertIn("NAS › " + nas, self.card_text())


    def test_rereads_keep_the_add_button_and_its_focus(self):
        s = self.s
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), what="the empty list")
        s.run("const b = document.getElementById('sadd'); window.__sadd = b; b.focus(); return null;")
        # A pair shown running brings a re-read 2 s later, which finds the list empty again.
        s.run("syncPaint([{ id: 'x', name: 'n', local: '/l', dest: {t: 'drive'}, mode: 'up', del: false, every: 0,"
              " on: true, last: 0, msg: '', label: 'Drive › A', task: 7 }]); return null;")
        self.assertIn("Đang chạy", self.card_text())
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), 10, what="the re-read")
        self.assertEqual(s.run("const b = document.getElementById('sadd');"
                               "return [b === window.__sadd, document.activeElement === b];"), [True, True])
        # Enter on it, as a person would press it, opens the editor.
        s.press("\ue007")
        wait_until(self.editor, 10, what="the pair editor")


    def test_a_click_passes_through_a_fresh_toast(self):
        s = self.s
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), what="the empty list")
        for width in (1180, 900):
            with self.subTest(width=width):
                s.resize(width)
                s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove());"
                      "toast('Đã bắt đầu đồng bộ “Ảnh gia đình ở nhà bà ngoại” với Google Drive', false);"
                      "const d = document.getElementById('toast').lastElementChild; d.id = 'e2e-toast';"
                      # Held while the test looks: a slow machine takes longer than its seconds.
                      "d.remove = () => {}; return null;")
                # Measured where it rests, once it has slid in.
                wait_until(lambda: s.run("return document.getElementById('e2e-toast').getAnimations().length === 0;"),
                           5, what="the toast in place")
                covers = ("const t = document.getElementById('e2e-toast').getBoundingClientRect(),"
                          " b = document.getElementById('sadd').getBoundingClientRect();"
                          "return [Math.round(t.left), Math.round(t.top), t.left < b.right && t.right > b.left"
                          " && t.top < b.bottom && t.bottom > b.top];")
                before = s.run(covers)
                self.assertTrue(before[2], "the toast lies over the button")
                # One real click, no waiting for the toast to go: it reaches the button.
                s.cmd("POST", f"/element/{s.find('#sadd')}/click", {})
                wait_until(self.editor, 5, what="the pair editor")
                self.assertEqual(s.run(covers), before, "the toast kept its place")
                s.press("Escape")
                wait_until(lambda: s.run("return document.getElementById('modal').hidden;"), what="the editor closed")
                s.run("const d = document.getElementById('e2e-toast'); Element.prototype.remove.call(d); return null;")


    def test_run_now_by_keyboard_keeps_the_focus_on_its_pair_and_cut_lines_have_titles(self):
        s = self.s
        name = "Ảnh gia đình ở nhà bà ngoại dịp Tết Nguyên Đán năm Bính Ngọ cùng các cháu"
        pair = {"id": "", "name": name, "local": self.local, "dest": {"t": "nas", "path": os.path.join(self.base, "NAS")},
                "mode": "up", "del": True, "every": 1440, "on": True, "last": 0, "msg": ""}
        self.assertEqual(s.invoke("sync_save", {"pair": pair})[0], "ok")
        pid = self.pairs()[0]["id"]
        s.resize(900)
        s.click('#nav [data-v="up"]')
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: self.card_text(), what="the card")
        # At the narrowest window the name and the schedule are cut: their whole text is their title.
        lines = s.run("return [...document.querySelectorAll('#view .pair .ends > div')].map(d =>"
                      " [d.title, d.textContent.trim(), d.scrollWidth > d.clientWidth]);")
        self.assertEqual(lines[0][0], name)
        self.assertTrue(lines[0][2] and lines[2][2], "the name and the schedule are cut at 900 px")
        self.assertEqual(lines[2][0], "Máy → nơi lưu · đồng bộ cả xoá · tự chạy mỗi 1440 phút")
        self.assertEqual([l[1] for l in lines if l[2] and l[0] != l[1]], [], "every cut line has its title")
        self.shot(("dark" if "dark" in os.environ.get("GTK_THEME", "") else "light") + "-sync-cut-900")
        # "Chạy ngay" pressed by Enter: the button goes dead and the card is drawn again, the
        # focus stays on the pair's card until the run has ended.
        in_card = "const a = document.activeElement; const c = a && a.closest('.pair'); return c ? c.dataset.id + ' ' + a.dataset.s : null;"
        s.run("document.querySelector('#view .pair [data-s=\"run\"]').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: "Đã bắt đầu đồng bộ" in (self.text("#toast") or ""), what="the start's toast")
        wait_until(lambda: (s.run(in_card) or "").startswith(pid + " "), 10, what="the focus on the pair's card")
        self.wait_result(pid, 120)
        wait_until(lambda: "Chạy ngay" in (self.card_text() or ""), 15, what="the card of the ended run")
        # On a loaded machine the ended run's card can be seen a moment before the focus is handed
        # back to it; lost for good, it never comes back.
        wait_until(lambda: s.run(in_card) == pid + " run", 5, what="the focus on the pair's run button")

    def test_a_run_is_announced_however_the_task_polls_fall(self):
        """A run's end gets its toast when the page first asks only after the run ended, and when a
        poll was already in flight as the run started (its answer then predates the task)."""
        s = self.s
        self.save_nas_pair("Ảnh của mẹ")
        s.click('#nav [data-v="up"]')
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: self.card_text(), what="the card")
        pid = self.pairs()[0]["id"]
        # Every toast is held while the test looks: a slow machine takes longer than their seconds.
        s.run("new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => { n.remove = () => {}; })))"
              ".observe(document.querySelector('#toast'), {childList: true}); return true;")
        announced = lambda: "Xong: Ảnh của mẹ (" in (self.text("#toast") or "")
        for case, hold in (("asked only after the run ended", "return new Promise((res) => wait(() => res(pass())));"),
                           ("a poll in flight as the run started", "return pass().then((v) => new Promise((res) => wait(() => res(v))));")):
            with self.subTest(case):
                s.run("document.querySelectorAll('#toast > div').forEach(d => Element.prototype.remove.call(d)); window.__go = false; return null;")
                s.patch_commands("const wait = (f) => { const t = setInterval(() => { if (window.__go) { clearInterval(t); f(); } }, 50); };"
                                 "if (cmd !== 'tasks') return pass();" + hold)
                if case.startswith("a poll in flight"):
                    s.run("pollTasks(); return null;")
                wait_until(lambda: s.run("const b = document.querySelector('#view .pair [data-s=\"run\"]'); return !!b && !b.disabled;"),
                           what="the run button")
                self.click('#view .pair [data-s="run"]')
                self.wait_result(pid, 120)
                wait_until(lambda: "Đã bắt đầu đồng bộ" in (self.text("#toast") or ""), what="the start's toast")
                s.run("window.__go = true; return null;")
                wait_until(announced, 15, what="the run's end announced")


class Looks(SyncTest):
    """Screenshots of the view for a person to look at (light, or dark with GTK_THEME=Adwaita:dark)."""

    def test_views(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        wait_until(lambda: "Chưa có cặp đồng bộ nào" in (self.text("#view") or ""), what="the empty list")
        time.sleep(1.5)  # the first picture of a window can come before its first full paint
        self.shot(f"{tag}-sync-empty")
        nas = os.path.join(self.base, "NAS")
        k = s.invoke("me")[1]["acc"][0]["k"]
        for name, dest, mode in (("Ảnh gia đình", {"t": "nas", "path": nas}, "two"),
                                 ("Điện thoại", {"t": "photos", "k": k, "album": "", "title": "Điện thoại"}, "up")):
            # The pair run by hand below runs by hand only: the scheduler would start a pair that
            # runs on its own at its next tick (it has never run), racing that click.
            pair = {"id": "", "name": name, "local": self.local, "dest": dest, "mode": mode, "del": mode == "two",
                    "every": 0 if mode == "two" else 60, "on": True, "last": 0, "msg": ""}
            self.assertEqual(s.invoke("sync_save", {"pair": pair})[0], "ok")
        s.click('#nav [data-v="up"]')
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: len(s.run("return [...document.querySelectorAll('#view .pair')];")) == 2, what="two cards")
        pid = self.pairs()[0]["id"]
        self.click(f'#view .pair[data-id="{pid}"] [data-s="run"]')
        p = self.wait_result(pid, 120)
        self.assertTrue(p["msg"].startswith("Đồng bộ xong"), p["msg"])
        wait_until(lambda: "Đồng bộ xong" in (self.card_text() or ""), 30, what="the first pair's result on its card")
        self.shot(f"{tag}-sync-list")
        s.resize(900)
        self.shot(f"{tag}-sync-list-900")
        s.resize(1180)
        self.open_editor('#view [data-s="edit"]')
        wait_until(lambda: (self.text("#pdest .target") or "").endswith(nas), what="the stored NAS folder")
        self.shot(f"{tag}-sync-editor")

    def test_a_switch_that_could_not_be_stored_goes_back(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        self.save_nas_pair("Ảnh gia đình")
        s.click('#nav [data-v="up"]')
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: len(s.run("return [...document.querySelectorAll('#view .pair')];")) == 1, what="the card")
        # A folder where sync.json goes: no change of the list can be stored.
        stored = os.path.join(self.h.tmp, "data", "vn.marbeck.velantra", "sync.json")
        os.rename(stored, stored + ".kept")
        os.mkdir(stored)
        try:
            for width in (1180, 900):
                s.resize(width)
                s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
                self.click('#view .pair .tog span')
                wait_until(lambda: "Không lưu được danh sách cặp đồng bộ: " in (self.text("#toast") or ""),
                           what="the failure told")
                wait_until(lambda: s.run("return document.querySelector('#view .pair input[data-s=\"tog\"]').checked;"),
                           what="the switch back on")
                self.assertEqual(s.run("return document.querySelector('#view .pair .tog').title;"), "Đang bật")
                self.assertTrue(self.pairs()[0]["on"])
                s.screenshot(os.path.join(test_upload.OUT, f"{tag}-sync-toggle-unsaved-{width}.png"))
        finally:
            os.rmdir(stored)
            os.rename(stored + ".kept", stored)

    def test_failed_runs_show_their_failures_first_and_whole(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        s.cmd("POST", "/window/rect", {"width": 900, "height": 760})
        wait_until(lambda: s.run("return window.innerWidth;") == 900, what="the narrowest window")
        nas = os.path.join(self.base, "NAS")
        # A folder stands where a.jpg is to go: that one step fails, the other two pass.
        self.tree_at(os.path.join(nas, "a.jpg"), {"giữ.txt": 5})
        k = s.invoke("me")[1]["acc"][0]["k"]
        r = s.invoke("drive_mkdir", {"k": k, "parent": "root", "name": "Ảnh đã xoá"})
        self.assertEqual(r[0], "ok", r)
        gone = r[1]
        for name, dest in (("Ảnh gia đình ở nhà bà ngoại", {"t": "nas", "path": nas}),
                           ("Điện thoại", {"t": "drive", "k": k, "id": gone, "path": "Ảnh đã xoá"})):
            pair = {"id": "", "name": name, "local": self.local, "dest": dest, "mode": "up", "del": False,
                    "every": 0, "on": True, "last": 0, "msg": ""}
            self.assertEqual(s.invoke("sync_save", {"pair": pair})[0], "ok")
        self.assertEqual(s.invoke("fm_trash", {"k": k, "ids": [gone]})[0], "ok")
        wait_until(lambda: any(i["id"] == gone and i["trashed"] for i in self.si.state()["items"]), what="the folder in the trash")
        s.click('#nav [data-v="up"]')
        s.click('#nav [data-v="sync"]')
        wait_until(lambda: len(s.run("return [...document.querySelectorAll('#view .pair')];")) == 2, what="two cards")
        nas_id, drive_id = (p["id"] for p in self.pairs())
        # The runs' toasts are held while the test looks at them: under load their 7 s could pass
        # while the test still waits for a run's result.
        s.run("new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => {"
              "  if (/^(Xong|Lỗi): /.test(n.textContent || '')) n.remove = () => {};"
              "}))).observe(document.querySelector('#toast'), {childList: true}); return true;")
        self.click(f'#view .pair[data-id="{nas_id}"] [data-s="run"]')
        p = self.wait_result(nas_id, 120)
        self.assertTrue(p["msg"].startswith("1 lỗi · Đồng bộ xong: 3 lên · 0 về · 0 xoá"), p["msg"])
        wait_until(lambda: "— 1 lỗi · Đồng bộ xong: 3 lên" in (self.text("#toast") or ""), 10, what="the toast, count first")
        # Done with a failure is no success: the warning's sign in the warning's colour, no check.
        sign = s.run("const probe = document.createElement('span'); probe.style.color = 'var(--warn)';"
                     "document.body.appendChild(probe); const warn = getComputedStyle(probe).color; probe.remove();"
                     "const d = [...document.querySelectorAll('#toast > div')].find(d => d.innerText.includes('— 1 lỗi ·'));"
                     "const i = d.querySelector('svg.i');"
                     "return [i.innerHTML.includes('M12 3 2 20h20z'), getComputedStyle(i).color === warn, d.innerText.startsWith('Xong: ')];")
        self.assertEqual(sign, [True, True, True])
        for width in (1180, 900):
            s.cmd("POST", "/window/rect", {"width": width, "height": 760})
            wait_until(lambda: s.run("return window.innerWidth;") == width, what=f"a page {width} px wide")
            s.screenshot(os.path.join(test_upload.OUT, f"{tag}-sync-warn-toast-{width}.png"))
        self.click(f'#view .pair[data-id="{drive_id}"] [data-s="run"]')
        p = self.wait_result(drive_id, 120)
        gone_text = "Lỗi: Không tìm thấy thư mục Drive Ảnh đã xoá của cặp này (đã xoá hoặc ở thùng rác)"
        self.assertEqual(p["msg"], gone_text)
        wait_until(lambda: "— Không tìm thấy thư mục Drive Ảnh đã xoá" in (self.text("#toast") or ""), 10, what="the failed run's toast")
        self.assertEqual(self.si.children(gone), [], "nothing was sent into the trashed folder")

        def lines():
            return s.run(
                "const probe = document.createElement('span'); probe.style.color = 'var(--err)';"
                "document.body.appendChild(probe); const err = getComputedStyle(probe).color; probe.remove();"
                "return [...document.querySelectorAll('#view .pair .ends > div:last-child')].map(d => ({"
                "  text: d.innerText, whole: d.scrollWidth <= d.clientWidth + 1,"
                "  inside: d.getBoundingClientRect().right <= d.closest('.pair').getBoundingClientRect().right,"
                "  err: getComputedStyle(d).color === err}));")
        wait_until(lambda: all("Lần chạy: vừa xong · " in l["text"] for l in lines()), 30, what="both results on their cards")
        want = ["Lần chạy: vừa xong · 1 lỗi · Đồng bộ xong: 3 lên", "Lần chạy: vừa xong · " + gone_text]
        for line, start in zip(lines(), want):
            with self.subTest(line=line["text"]):
                self.assertTrue(line["text"].startswith(start))
                self.assertTrue(line["whole"], "never cut short")
                self.assertTrue(line["inside"])
                self.assertTrue(line["err"], "in the error colour")
        self.shot(f"{tag}-sync-failed-900")
        s.cmd("POST", "/window/rect", {"width": 1180, "height": 760})
        wait_until(lambda: s.run("return window.innerWidth;") == 1180, what="the usual window")
        self.shot(f"{tag}-sync-failed-1180")

        # Once the step passes, the line is an ordinary one again.
        shutil.rmtree(os.path.join(nas, "a.jpg"))
        self.click(f'#view .pair[data-id="{nas_id}"] [data-s="run"]')
        wait_until(lambda: next(q for q in self.pairs() if q["id"] == nas_id)["msg"].startswith("Đồng bộ xong: 1 lên"),
                   120, 0.3, what="the passing run")
        wait_until(lambda: lines()[0]["text"].startswith("Lần chạy: vừa xong · Đồng bộ xong: 1 lên"), 30, what="the new line")
        self.assertFalse(lines()[0]["err"])


if __name__ == "__main__":
    run_tests(test_upload)
