"""The Drive manager in the real window against velantra-standin.

Run: python3 test_drive.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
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


class Standin:
    """The stand-in servers as their own process; the addresses it prints go to the program."""

    def __init__(self, standin, *args):
        self.p = subprocess.Popen([standin, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env = {}
        while "VELANTRA_PHOTOS_BASE" not in self.env:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("the stand-in did not start")
            k, v = line.strip().split("=", 1)
            self.env[k] = v

    def close(self):
        self.p.terminate()
        self.p.wait(10)


class DriveTest(unittest.TestCase):
    theme = None
    seed_files = 0  # a folder of this many files added to My Drive through the stand-in's seed

    def setUp(self):
        args = []
        if self.seed_files:
            self.seed_dir = tempfile.mkdtemp(prefix="vel-e2e-seed-")
            folder = os.path.join(self.seed_dir, "Nhiều tệp")
            os.mkdir(folder)
            for i in range(self.seed_files):
                open(os.path.join(folder, f"tệp {i:04d}.txt"), "w").close()
            args = ["--seed", folder]
            self.addCleanup(shutil.rmtree, self.seed_dir, True)
        self.standin = Standin(STANDIN, *args)
        self.seed_id = self.standin.env.get("VELANTRA_SEED_ID")
        env = {k: v for k, v in self.standin.env.items() if k != "VELANTRA_SEED_ID"}
        if self.theme:
            env["GTK_THEME"] = self.theme
        self.h = Harness(APP, env)
        self.s = self.h.session
        s = self.s
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the sign-in screen")
        s.click("#lgo")
        wait_until(lambda: s.run("return !document.getElementById('app').hidden && !!S.me;"), 30, what="sign-in")
        s.run("go('files'); return null;")
        self.wait_listed()

    def tearDown(self):
        self.h.close()
        self.standin.close()

    # ---- helpers ----

    def call(self, name, args=None):
        r = self.s.invoke(name, dict({"k": "g1"}, **(args or {})))
        self.assertEqual(r[0], "ok", r)
        return r[1]

    def listing(self, view="dir", id="", q=""):
        return self.call("fm_list", {"view": view, "id": id, "q": q})

    def id_of(self, name, view="dir", id=""):
        return next(x["id"] for x in self.listing(view, id) if x["name"] == name)

    def wait_listed(self):
        wait_until(lambda: self.s.run("return !!S.fm && S.fm.items !== null && !!document.querySelector('#flist .fh');"),
                   what="the listing")

    def names(self):
        self.wait_listed()
        return self.s.run("return [...document.querySelectorAll('#flist .fr .nm')].map(e => e.textContent);")

    def row(self, name):
        i = self.s.run("const r = [...document.querySelectorAll('#flist .fr')].find("
                       "r => r.querySelector('.nm').textContent === arguments[0]); return r ? r.dataset.i : null;", name)
        self.assertIsNotNone(i, name)
        return f'#flist .fr[data-i="{i}"]'


    def key(self, key, ctrl=False, target="#flist"):
        """A key press as the document's handler sees it, from the focused list."""
        self.s.run("const t = document.querySelector(arguments[0]); t.focus();"
                   "t.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[1], ctrlKey: arguments[2], bubbles: true}));"
                   "return null;", target, key, ctrl)

    def selected(self):
        return self.s.run("return fmSelItems().map(x => x.name);")

    def modal_text(self):
        return self.s.run("const m = document.getElementById('modal'); return m.hidden ? null : m.innerText;")

    def toast_text(self):
        return self.s.run("return document.getElementById('toast').innerText;")

    def confirm(self):
        wait_until(lambda: self.modal_text() is not None, what="the question")
        self.s.click('#modal [data-a="1"]')

    def shot(self, name):
        self.s.screenshot(os.path.join(OUT, name + (("-" + self.theme.split(":")[-1]) if self.theme else "") + ".png"))

    def perm_writes(self):
        """The permission writes the stand-in's Drive answered, in order: (method, permission id, role)."""
        with urllib.request.urlopen(self.standin.env["VELANTRA_DRIVE_BASE"] + "/_test/log", timeout=10) as r:
            log = json.loads(r.read())
        return [(q["method"], q["path"].rsplit("/", 1)[-1], json.loads(q["body"] or "{}").get("role"))
                for q in log if "/permissions" in q["path"] and q["method"] != "GET"]

    def fault(self, **f):
        """A fault of the stand-in's Drive for the next matching request (see /_test/fault)."""
        rq = urllib.request.Request(self.standin.env["VELANTRA_DRIVE_BASE"] + "/_test/fault",
                                    data=json.dumps(f).encode(), method="POST")
        urllib.request.urlopen(rq, timeout=10).read()


class Sections(DriveTest):
    def test_sections_search_and_sort(self):
        s = self.s
        self.assertEqual(self.names(), ["Ảnh gia đình", "Tài liệu", "Ghi chú.txt"])
        self.assertIn("3 mục", s.run("return document.getElementById('fcnt').textContent;"))
        wait_until(lambda: "Đã dùng" in s.run("return document.getElementById('fquo').textContent;"), what="the quota")
        self.shot("drive-mine")

        note = self.id_of("Ghi chú.txt")
        self.call("fm_star", {"ids": [note], "on": True})
        for sec, want in [("recent", None), ("starred", ["Ghi chú.txt"]), ("shared", []), ("trash", [])]:
            s.click(f'#fsec [data-s="{sec}"]')
            got = self.names()
            if want is not None:
                self.assertEqual(got, want, sec)
            self.assertTrue(s.run("return document.querySelector('#fsec [data-s=\"' + arguments[0] + '\"]').classList.contains('on');", sec))
        self.assertEqual(s.run("return document.querySelector('#flist .em').textContent;"), "Thùng rác trống.")
        s.click('#fsec [data-s="recent"]')
        recent = self.names()
        self.assertNotIn("Tài liệu", recent)
        self.assertIn("Hợp đồng thuê nhà.pdf", recent)
        self.shot("drive-recent")

        # Search waits for the typing to stop, then lists the whole Drive.
        s.click('#fsec [data-s="dir"]')
        self.wait_listed()
        s.run("const q = document.getElementById('fq'); q.value = '  Hồ '; q.dispatchEvent(new Event('input')); return null;")
        wait_until(lambda: self.names() == ["Hồ Xuân Hương.png"], what="the search result")
        self.assertIn("Kết quả tìm “Hồ”", s.run("return document.getElementById('fcr').textContent;"))
        self.key("Escape", target="#fq")
        wait_until(lambda: self.names() == ["Ảnh gia đình", "Tài liệu", "Ghi chú.txt"], what="the folder again")

        # Opening a folder, then sorting by size: folders stay first, the default is descending.
        s.run("fmOpen(S.fm.items.find(x => x.name === 'Ảnh gia đình')); return null;")
        self.assertEqual(self.names(), ["Đà Lạt 2024", "Biển Nha Trang.jpg", "Sinh nhật bé.jpg"])
        s.run("const f = document.getElementById('fsort'); f.value = 'size'; f.dispatchEvent(new Event('change')); return null;")
        self.assertEqual(self.names(), ["Đà Lạt 2024", "Sinh nhật bé.jpg", "Biển Nha Trang.jpg"])
        s.click("#fasc")
        self.assertEqual(self.names(), ["Đà Lạt 2024", "Biển Nha Trang.jpg", "Sinh nhật bé.jpg"])
        self.assertEqual(s.run("return document.getElementById('fcr').innerText.replace(/\\s+/g, ' ').trim();"),
                         "Drive của tôi › Ảnh gia đình")
        self.shot("drive-folder")
        self.key("Backspace")
        wait_until(lambda: sorted(self.names()) == ["Ghi chú.txt", "Tài liệu", "Ảnh gia đình"], what="the parent folder")


class Actions(DriveTest):
    def test_rename_move_trash_restore_delete_and_keys(self):
        s = self.s
        # Ctrl+A selects everything, Escape nothing.
        self.key("a", ctrl=True)
        self.assertEqual(len(self.selected()), 3)
        self.assertIn("3 mục đã chọn", s.run("return document.getElementById('fact').innerText;"))
        self.key("Escape")
        self.assertEqual(self.selected(), [])

        # F2 renames the one selected item.
        s.click(self.row("Ghi chú.txt") + " .nm")
        self.key("F2")
        wait_until(lambda: s.run("return !!document.getElementById('pv');"), what="the rename box")
        s.run("document.getElementById('pv').value = 'Việc cần làm.txt'; return null;")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: "Việc cần làm.txt" in self.names(), what="the renamed item")

        docs = self.id_of("Tài liệu")
        self.call("fm_move", {"ids": [self.id_of("Việc cần làm.txt")], "to": docs})
        s.click("#fre")
        self.wait_listed()

        # Delete moves to the trash after a question; restore and delete forever from the trash.
        s.click(self.row("Ảnh gia đình") + " .nm")
        self.key("Delete")
        wait_until(lambda: (self.modal_text() or "").startswith("Chuyển vào thùng rác?"), what="the question")
        self.assertIn("“Ảnh gia đình” sẽ vào thùng rác", self.modal_text())
        s.click('#modal [data-a="1"]')
        wait_until(lambda: self.names() == ["Tài liệu"], what="the trashed folder gone")
        s.click('#fsec [data-s="trash"]')
        self.assertEqual(self.names(), ["Ảnh gia đình"])
        self.assertTrue(s.run("return !!document.querySelector('#fnew [data-n=\"empty\"]');"))
        s.click(self.row("Ảnh gia đình") + " .nm")
        self.shot("drive-trash")
        s.click('#fact [data-a="restore"]')
        wait_until(lambda: self.names() == [], what="the restore")
        self.assertIn("Ảnh gia đình", [x["name"] for x in self.listing()])

        note = self.id_of("Việc cần làm.txt", "dir", docs)
        plan = next(x["id"] for x in self.listing("dir", docs) if x["name"] == "Kế hoạch năm")
        self.call("fm_trash", {"ids": [note, plan]})
        s.click("#fre")
        self.assertEqual(sorted(self.names()), ["Kế hoạch năm", "Việc cần làm.txt"])
        s.click(self.row("Việc cần làm.txt") + " .nm")
        self.key("Delete")
        wait_until(lambda: (self.modal_text() or "").startswith("Xoá vĩnh viễn?"), what="the delete question")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: self.names() == ["Kế hoạch năm"], what="the delete")
        # A toast may lie over the header's button; the click goes to the button itself.
        s.run("document.querySelector('#fnew [data-n=\"empty\"]').click(); return null;")
        self.confirm()
        wait_until(lambda: self.names() == [], what="the empty trash")
        self.assertEqual(self.listing("trash"), [])

    def test_move_through_the_folder_chooser(self):
        s = self.s
        if self.s.invoke("drive_ls", {"k": "g1", "id": "", "dirs": True})[0] != "ok":
            self.skipTest("the folder listing of the chooser is not in this build")
        # Move through the folder chooser into Tài liệu.
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.click('#fact [data-a="move"]')
        wait_until(lambda: s.run("return !!document.querySelector('#pkl .it[data-n=\"Tài liệu\"]');"), what="the chooser")
        self.shot("drive-chooser")
        s.click('#pkl .it[data-n="Tài liệu"]')
        wait_until(lambda: s.run("return document.querySelector('#pkc').innerText.includes('Tài liệu') && "
                                 "!document.querySelector('#pkl .spin');"), what="the chooser inside")
        s.click('#modal [data-a="1"]')
        wait_until(lambda: "Ghi chú.txt" not in self.names(), what="the move")
        docs = self.id_of("Tài liệu")
        self.assertIn("Ghi chú.txt", [x["name"] for x in self.listing("dir", docs)])

    def test_the_latest_of_two_quick_actions_is_what_shows(self):
        s = self.s
        # Two reloads of one folder ask the same question: the slower, older answer must not win.
        note = self.id_of("Ghi chú.txt")
        # The first listing's answer (still holding the note) comes 1.5 s late.
        s.patch_commands("const p = pass(); if (cmd !== 'fm_list' || window.__late++) return p;"
                         " return p.then(v => new Promise(r => setTimeout(() => r(v), 1500)));")
        s.run("window.__late = 0; fmLoad(); return null;")
        self.call("fm_trash", {"ids": [note]})
        s.run("fmLoad(); return null;")
        wait_until(lambda: s.run("return window.__late;") >= 2, what="both listings asked")
        time.sleep(2.5)
        self.assertEqual(self.names(), ["Ảnh gia đình", "Tài liệu"])
        s.patch_commands("return pass();")

    def test_keys_do_nothing_after_sign_out(self):
        s = self.s
        self.key("a", ctrl=True)
        self.assertEqual(len(self.selected()), 3)
        s.run("showLogin(); return null;")
        self.key("Delete", target="body")
        self.key("F2", target="body")
        time.sleep(0.5)
        self.assertIsNone(self.modal_text())
        self.assertEqual(len(self.listing()), 3)

    def test_outside_names_stay_text(self):
        s = self.s
        self.call("fm_rename", {"id": self.id_of("Ghi chú.txt"), "name": '<img src=x onerror="window.__x=1">"\'&'})
        s.click("#fre")
        self.assertIn('<img src=x onerror="window.__x=1">"\'&', self.names())
        self.assertIsNone(s.run("return window.__x === undefined ? null : window.__x;"))
        self.assertEqual(s.run("return document.querySelectorAll('#flist img').length;"), 0)


class Sharing(DriveTest):
    def test_share_one_item_and_copy_its_link(self):
        s = self.s
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.click('#fact [data-a="share"]')
        wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');"), what="the share dialog")
        # Only the owner can open it: a viewer link is proposed.
        self.assertEqual(s.run("return document.querySelector('#shb .lmode label.on b').textContent;"),
                         "Ai có link đều xem được")
        s.run("document.getElementById('shem').value = 'Ban.Be@Example.com; khac@example.vn'; return null;")
        self.shot("drive-share")
        s.click('#shb [data-a="1"]')
        wait_until(lambda: s.run("return !!document.getElementById('shl');"), what="the links")
        link = s.run("return document.getElementById('shl').value;")
        self.assertTrue(link.startswith("http"), link)
        self.assertIn("Đã bật link chia sẻ, đã thêm 2 người", self.toast_text())
        wait_until(lambda: s.run("return document.querySelectorAll('#shb .perms .pr').length;") == 3,
                   what="the people with access")
        self.shot("drive-share-saved")
        s.click('#shb [data-a="cp"]')
        wait_until(lambda: "Đã sao chép link" in self.toast_text() or "Không sao chép được" in self.toast_text(),
                   what="the copy toast")
        s.click('#shb [data-a="0"]')
        info = self.call("share_info", {"id": self.id_of("Ghi chú.txt")})
        self.assertEqual(info["anyone"], "reader")
        self.assertEqual(sorted(p["emailAddress"] for p in info["perms"] if p["type"] == "user" and p["role"] != "owner"),
                         ["ban.be@example.com", "khac@example.vn"])

    def test_several_items_keep_a_stored_copy_restriction(self):
        s = self.s
        note, docs = self.id_of("Ghi chú.txt"), self.id_of("Tài liệu")
        self.call("share_set", {"ids": [note], "rq": {"restrict": True}})
        self.key("a", ctrl=True)
        s.click('#fact [data-a="share"]')
        wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');"), what="the share dialog")
        self.assertFalse(s.run("return document.getElementById('shrs').checked;"))
        s.click('#shb [data-a="1"]')
        wait_until(lambda: s.run("return !!document.getElementById('shl');"), what="the links")
        self.assertEqual(len(s.run("return document.getElementById('shl').value.split('\\n');")), 3)
        self.assertTrue(self.call("share_info", {"id": note})["restrict"])
        self.assertFalse(self.call("share_info", {"id": docs})["restrict"])
        self.assertEqual(self.call("share_info", {"id": docs})["anyone"], "reader")


    def test_escape_on_the_removal_question_opens_the_dialog_again(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")
        self.call("share_set", {"ids": [note], "rq": {"link": "", "emails": ["an@example.com"], "role": "reader",
                                                      "notify": False, "msg": "", "restrict": None}})
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.click('#fact [data-a="share"]')
        wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select');"), what="the share dialog")
        for close in ("Escape", "beside"):
            with self.subTest(close=close):
                s.run("const r = document.querySelector('#shb .perms select'); r.value = '';"
                      "r.dispatchEvent(new Event('change', {bubbles: true})); return null;")
                wait_until(lambda: "Gỡ quyền?" in (self.modal_text() or ""), what="the question")
                if close == "Escape":
                    s.press("Escape")
                else:
                    s.run("document.getElementById('modal').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
                          "return null;")
                # As "Huỷ": the share dialog opens again, with the person still there.
                wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select');"), 10,
                           what="the share dialog again")
                self.assertTrue(s.run("return !!document.activeElement.closest('#modal .card');"))
        self.assertIn("an@example.com", [p.get("emailAddress") for p in self.call("share_info", {"id": note})["perms"]])
        s.press("Escape")
        wait_until(lambda: self.modal_text() is None, what="the dialog closed")
        self.assertEqual(s.run("return [document.getElementById('app').inert, document.activeElement.dataset.a];"),
                         [False, "share"])


    def test_a_share_closed_without_its_button_shows_on_its_row(self):
        s = self.s
        # The listing is drawn again after the dialog closes: a row missing for a moment is "not yet", not a failure.
        shared = lambda name: s.run("const r = [...document.querySelectorAll('#flist .fr')].find("
                                    "r => r.querySelector('.nm').textContent === arguments[0]);"
                                    "return !!(r && r.querySelector('[title=\"Đã chia sẻ\"]'));", name)
        for name, close in (("Ghi chú.txt", "Escape"), ("Tài liệu", "beside")):
            with self.subTest(close=close):
                self.assertFalse(shared(name))
                s.click(self.row(name) + " .nm")
                s.click('#fact [data-a="share"]')
                wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');"), what="the share dialog")
                s.click('#shb [data-a="1"]')
                wait_until(lambda: s.run("return !!document.getElementById('shl');"), what="the links")
                if close == "Escape":
                    s.press("Escape")
                else:
                    s.run("document.getElementById('modal').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
                          "return null;")
                wait_until(lambda: self.modal_text() is None, what="the dialog closed")
                # The listing behind is read again, as after "Đóng": the row says it is shared.
                wait_until(lambda: shared(name), 10, what="the shared mark on its row")
        self.shot("drive-shared-marks")


class Keys(DriveTest):
    """Real key presses: the page gets trusted events and the key's own action follows."""

    def crumb(self):
        return self.s.run("return document.getElementById('fcr').innerText.replace(/\\s+/g, ' ').trim();")

    def test_enter_on_a_focused_button_presses_only_that_button(self):
        s = self.s
        s.run("window.__opened = []; return null;")
        s.patch_commands("if (cmd !== 'open_url') return pass();"
                         " window.__opened.push(args.url); return Promise.resolve('{\"ok\":null}');")
        for name, act, dialog in [("Tài liệu", "move", "#pkl"), ("Ghi chú.txt", "share", "#shb")]:
            with self.subTest(item=name, button=act):
                s.click(self.row(name) + " .nm")
                s.run("document.querySelector('#fact [data-a=\"' + arguments[0] + '\"]').focus(); return null;", act)
                s.press("Enter")
                wait_until(lambda: s.run("return !!document.querySelector('#modal ' + arguments[0]);", dialog),
                           what="the button's dialog")
                time.sleep(0.5)
                self.assertEqual(self.crumb(), "Drive của tôi")
                self.assertEqual(s.run("return window.__opened;"), [])
                s.press("Escape")
                wait_until(lambda: self.modal_text() is None, what="the dialog closed")
        # On the list itself Enter still opens the selected folder.
        s.click(self.row("Tài liệu") + " .nm")
        s.run("document.getElementById('flist').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: self.crumb() == "Drive của tôi › Tài liệu", what="the opened folder")

    def test_escape_on_the_action_bar_clears_the_selection_and_the_list_keeps_the_focus(self):
        s = self.s
        for way in ("Escape", "x"):
            with self.subTest(way=way):
                s.click(self.row("Ghi chú.txt") + " .nm")
                self.assertEqual(self.selected(), ["Ghi chú.txt"])
                wait_until(lambda: s.run("return !!document.querySelector('#fact [data-a=\"clear\"]');"), 5,
                           what="the action bar")
                if way == "Escape":
                    s.run("document.querySelector('#fact [data-a=\"down\"]').focus(); return null;")
                    s.press("Escape")
                else:
                    s.click('#fact [data-a="clear"]')
                wait_until(lambda: self.selected() == [], 5, what="the selection cleared")
                self.assertEqual(s.run("return document.activeElement.id;"), "flist")
        # The keys go on working from there.
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.run("document.getElementById('flist').focus(); return null;")
        s.press("Escape")
        wait_until(lambda: self.selected() == [], 5, what="the selection cleared from the list")

    def test_the_share_dialog_takes_the_keys_and_keeps_the_message(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")
        self.call("share_set", {"ids": [note], "rq": {"link": "reader", "emails": ["an@example.com"], "role": "reader",
                                                      "notify": False, "msg": "", "restrict": None}})
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.click('#fact [data-a="share"]')
        wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select');"), what="the share dialog")
        s.run("document.querySelector('#modal .card').__first = true; return null;")
        # Typed straight away, without a click into the field: the keys land in the dialog, and
        # Enter does not press "Chia sẻ" behind it again.
        s.keys("ban@example.com")
        s.press("Enter")
        time.sleep(0.5)
        self.assertEqual(s.run("return [document.querySelectorAll('#modal .card').length,"
                               " !!document.querySelector('#modal .card').__first, document.getElementById('shem').value];"),
                         [1, True, "ban@example.com"])
        s.type_into("#shmsg", "Gửi bạn bản ghi chú")
        # Changing a person's role draws the dialog again; what was typed stays.
        s.run("const r = document.querySelector('#shb .perms select'); r.value = 'writer';"
              "r.dispatchEvent(new Event('change', {bubbles: true})); return null;")
        wait_until(lambda: "Đã đổi quyền" in self.toast_text(), what="the role change")
        wait_until(lambda: s.run("return document.querySelector('#shb .perms select').value;") == "writer",
                   what="the new role shown")
        self.assertEqual(s.run("return [document.getElementById('shem').value, document.getElementById('shmsg').value];"),
                         ["ban@example.com", "Gửi bạn bản ghi chú"])
        self.shot("drive-share-message")
        s.cmd("POST", "/window/rect", {"width": 900, "height": 600})
        self.shot("drive-share-message-900")


    def active(self):
        """What has the focus: a link mode radio as lm:<value>, else the element's id or action."""
        return self.s.run("const a = document.activeElement; if (!a) return null;"
                          "return a.name === 'lm' ? 'lm:' + a.value : a.id || (a.dataset && (a.dataset.a || a.dataset.n)) || a.tagName;")

    def tab_to(self, want, most=14):
        for _ in range(most):
            if self.active() == want:
                return
            self.s.press("Tab")
        self.assertEqual(self.active(), want)

    def test_link_access_by_keyboard_keeps_an_item_restricted(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.run("document.querySelector('#fact [data-a=\"share\"]').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');") and self.active() == "shem",
                   what="the share dialog, typing in its address field")
        # Only its owner can open it, and the dialog proposes a viewer link: one Shift+Tab reaches
        # the link access on that choice, an arrow key takes it back to restricted.
        s.press("Tab", shift=True)
        self.assertEqual(self.active(), "lm:reader")
        ring = lambda: s.run("const l = document.activeElement.closest('label');"
                             "return l.className === 'on' && getComputedStyle(l.querySelector('div'), '::before').borderTopStyle === 'solid';")
        wait_until(ring, 5, what="the focus ring on the chosen card")
        s.press("ArrowUp")
        wait_until(lambda: self.active() == "lm:", 5, what="the restricted choice")
        self.assertEqual(s.run("return document.querySelector('#shb .lmode label.on b').textContent;"), "Hạn chế")
        wait_until(ring, 5, what="the focus ring on the chosen card")
        self.shot("drive-share-keys")
        # One stop for the group: Tab leaves it for the addresses.
        s.press("Tab")
        self.assertEqual(self.active(), "shem")
        s.keys("ban@example.com")
        self.tab_to("1")
        s.press("Enter")
        wait_until(lambda: "Đã đặt chế độ hạn chế, đã thêm 1 người" in self.toast_text(), what="the saved sharing")
        info = self.call("share_info", {"id": note})
        self.assertFalse(info["anyone"], info)
        self.assertEqual([p["emailAddress"] for p in info["perms"] if p["type"] == "user" and p["role"] != "owner"],
                         ["ban@example.com"])
        # Closed after the change, the listing behind is read again and its list has the focus.
        wait_until(lambda: s.run("return !!document.querySelector('#shb .perms');"), what="the dialog drawn again")
        s.press("Escape")
        wait_until(lambda: self.modal_text() is None, what="the dialog closed")
        self.wait_listed()
        wait_until(lambda: self.active() == "flist", 5, what="the focus on the list")

    def test_a_persons_role_changes_only_when_chosen(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")
        self.call("share_set", {"ids": [note], "rq": {"link": "", "emails": ["an@example.com"], "role": "reader",
                                                      "notify": False, "msg": "", "restrict": None}})
        before = len(self.perm_writes())
        sent = lambda: self.perm_writes()[before:]
        role = lambda: next(p["role"] for p in self.call("share_info", {"id": note})["perms"]
                            if p.get("emailAddress") == "an@example.com")
        shown = lambda: s.run("const r = document.querySelector('#shb .perms select');"
                              "return r && [r.value, r.classList.contains('pend'), document.activeElement === r];")
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.run("document.querySelector('#fact [data-a=\"share\"]').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select');") and self.active() == "shem",
                   what="the share dialog")
        for _ in range(8):
            if s.run("return !!document.activeElement.dataset.pid;"):
                break
            s.press("Tab")
        self.assertEqual(shown(), ["reader", False, True])
        pid = s.run("return document.activeElement.dataset.pid;")

        # A walk down the closed list shows each role, marked, and sends none; reaching "Gỡ quyền"
        # asks nothing; Escape puts the held role back and leaves the dialog open.
        for want in ("commenter", "writer", ""):
            s.press("ArrowDown")
            wait_until(lambda: shown() == [want, True, True], 5, what="the role reached: " + repr(want))
        self.shot("drive-share-role-pending")
        s.resize(900)
        self.shot("drive-share-role-pending-900")
        s.resize(1180)
        time.sleep(0.5)
        self.assertNotIn("Gỡ quyền?", self.modal_text())
        s.press("Escape")
        wait_until(lambda: shown() == ["reader", False, True], 5, what="the held role back")
        self.assertIn("Những người có quyền", self.modal_text())
        self.shot("drive-share-role-focus")
        s.resize(900)
        self.shot("drive-share-role-focus-900")
        s.resize(1180)
        # Every other stepping key alike; leaving the list puts the held role back.
        for key, want in (("End", ""), ("PageDown", ""), ("ArrowRight", "commenter"), ("n", "commenter"), ("n", "writer")):
            with self.subTest(key=key):
                s.press(key)
                wait_until(lambda: shown() == [want, True, True], 5, what="the role reached: " + repr(want))
                if key == "n":
                    continue  # the next letter goes on from here
                s.press("Tab")
                wait_until(lambda: shown() == ["reader", False, False], 5, what="the held role back")
                s.press("Tab", shift=True)
                self.assertEqual(shown(), ["reader", False, True])
        s.press("Tab")
        wait_until(lambda: shown() == ["reader", False, False], 5, what="the held role back")
        s.press("Tab", shift=True)
        time.sleep(0.5)
        self.assertEqual((role(), sent()), ("reader", []))

        # Enter applies the role reached, once.
        s.press("ArrowDown")
        s.press("Enter")
        wait_until(lambda: "Đã đổi quyền" in self.toast_text(), what="the role change")
        wait_until(lambda: shown() == ["commenter", False, True], 5, what="the new role, still in use")
        self.assertEqual((role(), sent()), ("commenter", [("PATCH", pid, "commenter")]))

        # The Enter that reaches "Gỡ quyền" asks, and the question keeps its own keys.
        s.press("ArrowDown")
        s.press("ArrowDown")
        s.press("Enter")
        wait_until(lambda: "Gỡ quyền?" in (self.modal_text() or ""), 5, what="the question")
        time.sleep(0.5)
        self.assertIn("Gỡ quyền?", self.modal_text() or "")
        s.press("Escape")
        wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select');"), 10, what="the share dialog again")
        self.assertEqual((role(), len(sent())), ("commenter", 1))

        # The pointer's choice applies at once.
        s.click('#shb .perms select option[value="writer"]')
        wait_until(lambda: "Đã đổi quyền" in self.toast_text(), what="the role change")
        wait_until(lambda: len(sent()) == 2, 5, what="the chosen role sent")
        self.assertEqual((role(), sent()[1]), ("writer", ("PATCH", pid, "writer")))

        # A role reached and then the dialog closed: nothing more is sent.
        s.run("document.querySelector('#shb .perms select').focus(); return null;")
        s.press("ArrowUp")
        wait_until(lambda: shown() == ["commenter", True, True], 5, what="the role reached")
        s.run("document.getElementById('modal').dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return null;")
        wait_until(lambda: self.modal_text() is None, what="the dialog closed")
        time.sleep(0.5)
        self.assertEqual((role(), len(sent())), ("writer", 2))

    def test_the_folder_chooser_opens_folders_by_keyboard(self):
        s = self.s
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.run("document.querySelector('#fact [data-a=\"move\"]').focus(); return null;")
        s.press("Enter")
        wait_until(lambda: s.run("return !!document.querySelector('#pkl .it[data-id]');"), what="the folders")
        folder = s.run("return document.querySelector('#pkl .it[data-id]').dataset.n;")
        self.tab_to(folder)
        fid = s.run("return document.activeElement.dataset.id;")
        s.press("Enter")
        wait_until(lambda: s.run("return document.getElementById('pkc').innerText.includes(arguments[0]) &&"
                                 " !document.querySelector('#pkl .spin');", folder), what="the folder opened")
        # The opened folder's list keeps the focus: the keys go on from there.
        self.assertTrue(s.run("const a = document.activeElement; return a.id === 'pkl' || !!a.closest('#pkl');"))
        self.shot("drive-chooser-keys")
        self.tab_to("1")
        s.press("Enter")
        wait_until(lambda: "Ghi chú.txt" in [x["name"] for x in self.listing(id=fid)], 15, what="the file moved")


class RoleOrder(DriveTest):
    """Writes of one thing that overlap reach Drive one at a time, in the order made: a person's role,
    an item's sharing, an item's name."""

    def test_the_last_choice_is_what_drive_holds(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")
        self.call("share_set", {"ids": [note], "rq": {"link": "", "emails": ["an@example.com"], "role": "reader",
                                                      "notify": False, "msg": "", "restrict": None}})
        person = lambda: next((p for p in self.call("share_info", {"id": note})["perms"]
                               if p.get("emailAddress") == "an@example.com"), None)
        pid = person()["id"]
        writes = lambda: [w for w in self.perm_writes() if w[1] == pid]
        # The row's role, whether it is marked as waiting (the list and its tag), and the toasts.
        shown = lambda: s.run("const r = document.querySelector('#shb .perms select[data-pid]');"
                              "return r && [r.value, r.classList.contains('wait'), !!r.closest('.pr').querySelector('.pw')];")
        toasts = lambda what: s.run("return [...document.querySelectorAll('#toast > div')].filter("
                                    "d => d.innerText.trim() === arguments[0]).length;", what)

        def open_dialog():
            self.wait_listed()
            s.click(self.row("Ghi chú.txt") + " .nm")
            s.click('#fact [data-a="share"]')
            wait_until(lambda: s.run("return !!document.querySelector('#shb .perms select[data-pid]');"), what="the share dialog")

        def choose(role):
            s.click(f'#shb .perms select[data-pid] option[value="{role}"]')
            if role == "":
                wait_until(lambda: "Gỡ quyền?" in (self.modal_text() or ""), 5, what="the question")
                s.click('#modal [data-a="1"]')

        def settled():
            return self.modal_text() is not None and s.run(
                "return !!document.querySelector('#shb .perms') && !document.querySelector('#shb .spin');")

        open_dialog()
        path = f"/drive/v3/files/{note}/permissions/{pid}"
        # The first change refused once (Google's answer 503, then the core's repeat of it), or
        # held on its way; the second chosen 0.4 s after it.
        cases = (("503", dict(kind="status", status=503), "writer", "reader"),
                 ("slow", dict(kind="delay", ms=4000), "writer", "reader"),
                 ("removal", dict(kind="delay", ms=4000), "writer", ""))
        for name, fault, first, last in cases:
            with self.subTest(case=name):
                s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
                before = len(writes())
                self.fault(method="PATCH", path=path, **fault)
                choose(first)
                time.sleep(0.4)
                choose(last)
                if name == "slow":
                    # Waiting its turn, marked as such; kept when the dialog is closed and opened again.
                    wait_until(lambda: shown() == ["reader", True, True], 5, what="the waiting choice marked")
                    s.press("Escape")
                    wait_until(lambda: self.modal_text() is None, 5, what="the dialog closed")
                    open_dialog()
                    wait_until(lambda: shown() == ["reader", True, True], 5, what="the waiting choice after opening again")
                want = ("PATCH", pid, last) if last else ("DELETE", pid, None)
                wait_until(lambda: writes()[before:][-1:] == [want] and len(writes()) - before >= 2, 20,
                           what="the last choice sent")
                wait_until(settled, 10, what="the dialog drawn again")
                if last:
                    wait_until(lambda: shown() == [last, False, False], 5, what="the last choice shown")
                    self.assertEqual(person()["role"], last)
                    self.assertEqual(toasts("Đã đổi quyền"), 1)
                else:
                    wait_until(lambda: person() is None, 5, what="the person gone")
                    self.assertIsNone(shown())
                    self.assertEqual(toasts("Đã gỡ quyền"), 1)
                sent = writes()[before:]
                self.assertEqual(sent[-1], want, sent)
                self.assertEqual([w[2] for w in sent if w[0] == "PATCH"][0], first, sent)
                time.sleep(1.5)
                self.assertEqual(writes()[before:], sent)
                if not last:
                    continue
                # One change alone still goes at once, with nothing marked.
                s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
                before = len(writes())
                choose("commenter")
                wait_until(lambda: len(writes()) > before, 5, what="the change sent")
                self.assertEqual(writes()[before:], [("PATCH", pid, "commenter")])
                wait_until(lambda: toasts("Đã đổi quyền") == 1, 5, what="its toast")
                self.assertEqual(shown(), ["commenter", False, False])
                self.assertEqual(person()["role"], "commenter")

    def test_a_waiting_choice_is_marked(self):
        """The mark of a choice waiting its turn, for the screenshots (the first change held 15 s)."""
        s = self.s
        note = self.id_of("Ghi chú.txt")
        self.call("share_set", {"ids": [note], "rq": {"link": "", "emails": ["an@example.com", "binh@example.com"],
                                                      "role": "reader", "notify": False, "msg": "", "restrict": None}})
        pid = next(p["id"] for p in self.call("share_info", {"id": note})["perms"] if p.get("emailAddress") == "an@example.com")
        s.click(self.row("Ghi chú.txt") + " .nm")
        s.click('#fact [data-a="share"]')
        sel = f'#shb .perms select[data-pid="{pid}"]'
        wait_until(lambda: s.run("return !!document.querySelector(arguments[0]);", sel), what="the share dialog")
        self.fault(method="PATCH", path=f"/drive/v3/files/{note}/permissions/{pid}", kind="delay", ms=15000)
        s.click(sel + ' option[value="writer"]')
        time.sleep(0.4)
        s.click(sel + ' option[value="commenter"]')
        wait_until(lambda: s.run("const r = document.querySelector(arguments[0]);"
                                 "return r.value === 'commenter' && r.classList.contains('wait');", sel), 5,
                   what="the waiting choice")
        # Another person's row is not held up by this one, and its answer keeps the mark.
        other = '#shb .perms select[data-pid]:not([data-pid="' + pid + '"])'
        s.click(other + ' option[value="writer"]')
        wait_until(lambda: "Đã đổi quyền" in self.toast_text(), 5, what="the other person's change")
        self.assertTrue(s.run("return document.querySelector(arguments[0]).classList.contains('wait');", sel))
        s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); document.activeElement.blur(); return null;")
        for w in (1180, 900):
            s.resize(w)
            self.shot(f"drive-share-role-waiting-{w}")
        s.resize(1180)
        wait_until(lambda: s.run("const r = document.querySelector(arguments[0]);"
                                 "return !!r && r.value === 'commenter' && !r.classList.contains('wait');", sel), 20,
                   what="the waiting choice sent")
        wait_until(lambda: next(p["role"] for p in self.call("share_info", {"id": note})["perms"]
                                if p["id"] == pid) == "commenter", 10, what="the last choice in Drive")

    def test_a_save_made_again_while_the_first_is_on_its_way_is_what_drive_holds(self):
        """Link access turned on, the dialog closed while that save waits on Google, opened again and
        set back to restricted: the item ends restricted, the older save landing first."""
        s = self.s
        note = self.id_of("Ghi chú.txt")

        def open_dialog():
            self.wait_listed()
            s.click(self.row("Ghi chú.txt") + " .nm")
            s.click('#fact [data-a="share"]')
            wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');"), what="the share dialog")

        self.fault(method="POST", path=f"/drive/v3/files/{note}/permissions", kind="delay", ms=8000)
        open_dialog()
        self.assertEqual(s.run("return document.querySelector('#shb .lmode label.on b').textContent;"),
                         "Ai có link đều xem được")
        s.click('#shb [data-a="1"]')
        wait_until(lambda: "Đang lưu" in (self.modal_text() or ""), 5, what="the save on its way")
        s.press("Escape")
        wait_until(lambda: self.modal_text() is None, 5, what="the dialog closed")
        open_dialog()
        s.click('#shb .lmode label:first-child')
        self.assertEqual(s.run("return document.querySelector('#shb .lmode label.on b').textContent;"), "Hạn chế")
        s.click('#shb [data-a="1"]')
        # Waiting for the first save: the button says so, as while any save is on its way.
        self.assertIn("Đang lưu", self.modal_text())
        for w in (1180, 900):
            s.resize(w)
            self.shot(f"drive-share-save-waiting-{w}")
        s.resize(1180)
        wait_until(lambda: s.run("return !!document.getElementById('shl');"), 20, what="the restricted save answered")
        # The held creation of the link is carried out at last, whichever order the saves went in.
        wait_until(lambda: "POST" in [w[0] for w in self.perm_writes()], 15, what="the held save carried out")
        time.sleep(1)
        self.assertEqual(self.call("share_info", {"id": note}).get("anyone") or "", "")
        writes = [w[0] for w in self.perm_writes()]
        self.assertEqual(writes, ["POST", "DELETE"], writes)

    def test_a_second_rename_made_while_the_first_is_on_its_way_is_what_drive_holds(self):
        s = self.s
        note = self.id_of("Ghi chú.txt")

        def rename(to):
            # The listing shows the old name until the first answer: the person renames that row again.
            s.click(self.row("Ghi chú.txt") + " .nm")
            self.key("F2")
            wait_until(lambda: s.run("return !!document.getElementById('pv');"), what="the rename box")
            s.run("document.getElementById('pv').value = arguments[0]; return null;", to)
            s.click('#modal [data-a="1"]')
            wait_until(lambda: self.modal_text() is None, 5, what="the box closed")

        self.fault(method="PATCH", path=f"/drive/v3/files/{note}", kind="delay", ms=8000)
        rename("Lần một.txt")
        time.sleep(0.4)
        rename("Lần hai.txt")
        # Both on their way: the list shows the name Drive holds until the answers.
        for w in (1180, 900):
            s.resize(w)
            self.shot(f"drive-rename-waiting-{w}")
        s.resize(1180)
        wait_until(lambda: "Lần hai.txt" in self.names(), 20, what="the last name listed")

        def renames():
            with urllib.request.urlopen(self.standin.env["VELANTRA_DRIVE_BASE"] + "/_test/log", timeout=10) as r:
                return [q for q in json.loads(r.read()) if q["method"] == "PATCH" and q["path"].endswith("/" + note)]
        # The held rename is carried out at last, whichever order the two went in.
        wait_until(lambda: len(renames()) == 2, 20, what="both renames carried out")
        time.sleep(1)
        self.assertEqual(next(x["name"] for x in self.listing() if x["id"] == note), "Lần hai.txt")
        self.assertEqual(self.names(), ["Ảnh gia đình", "Tài liệu", "Lần hai.txt"])


class RoleOrderDark(RoleOrder):
    theme = "Adwaita:dark"


class LongFolder(DriveTest):
    seed_files = 1000

    def test_a_long_folder_draws_what_is_in_sight_and_acts_on_every_row(self):
        s = self.s
        s.run("fmOpen({id: arguments[0], name: 'Nhiều tệp', mimeType: DIRM}); return null;", self.seed_id)
        wait_until(lambda: s.run("return (S.fm.view || []).length === 1000 && !!document.querySelector('#flist .fr');"),
                   what="the long listing")
        shown = self.names()
        self.assertEqual(shown[0], "tệp 0000.txt")
        self.assertLess(len(shown), 200)  # only the rows in sight and a margin are in the page
        self.shot("drive-long-top")
        # Scrolled to the end, the last rows are drawn and a click still picks the row under it.
        s.run("const l = document.getElementById('flist'); l.scrollTop = l.scrollHeight; return null;")
        wait_until(lambda: "tệp 0999.txt" in self.names(), what="the last rows")
        s.click(self.row("tệp 0995.txt") + " .nm")
        self.assertEqual(self.selected(), ["tệp 0995.txt"])
        self.shot("drive-long-end")
        # A range across rows that were never drawn, then every row.
        s.run("const l = document.getElementById('flist'); l.scrollTop = 0; return null;")
        wait_until(lambda: "tệp 0000.txt" in self.names(), what="the first rows again")
        s.run("const r = [...document.querySelectorAll('#flist .fr')].find(r => r.querySelector('.nm').textContent === 'tệp 0002.txt');"
              "r.dispatchEvent(new MouseEvent('click', {bubbles: true, shiftKey: true})); return null;")
        sel = self.selected()
        self.assertEqual(len(sel), 994)
        self.assertEqual((min(sel), max(sel)), ("tệp 0002.txt", "tệp 0995.txt"))
        self.key("a", ctrl=True)
        self.assertEqual(len(self.selected()), 1000)
        self.assertTrue(s.run("return [...document.querySelectorAll('#flist .fr')].every(r => r.classList.contains('on'));"))


class Narrow(DriveTest):
    """The narrowest window: labels give way to icons, and no text that tells something is cut."""

    def test_the_narrowest_window_keeps_texts_whole(self):
        s = self.s
        labels = "return [...document.querySelectorAll('#fnew .btn')].map(b => [b.dataset.n, b.innerText.trim()]);"
        self.assertEqual(s.run(labels), [["mkdir", "Thư mục mới"], ["upf", "Tải tệp lên"], ["upd", "Tải thư mục lên"]])
        s.resize(900)
        # The three creation buttons alike: icons only.
        self.assertEqual(s.run(labels), [["mkdir", ""], ["upf", ""], ["upd", ""]])
        self.shot("drive-narrow")
        # One selected item: its count is one line inside the action bar.
        s.click(self.row("Ghi chú.txt") + " .nm")
        self.assertEqual(s.run(
            "const b = document.querySelector('#fact b'), r = document.createRange(); r.selectNodeContents(b);"
            "const bar = document.getElementById('fact').getBoundingClientRect(), box = b.getBoundingClientRect();"
            "return [b.textContent, r.getClientRects().length, box.top >= bar.top && box.bottom <= bar.bottom];"),
            ["1 mục đã chọn", 1, True])
        self.shot("drive-narrow-selected")
        # Links of several items, one with a long name: every line whole in the box, in monospace.
        self.call("fm_rename", {"id": self.id_of("Ghi chú.txt"),
                                "name": "Biên bản họp phụ huynh học sinh lớp mười hai năm học hai nghìn không trăm hai mươi lăm.txt"})
        s.click("#fre")
        wait_until(lambda: any(n.startswith("Biên bản") for n in self.names()), what="the new name")
        self.key("a", ctrl=True)
        s.click('#fact [data-a="share"]')
        wait_until(lambda: s.run("return !!document.querySelector('#shb .lmode');"), what="the share dialog")
        s.click('#shb [data-a="1"]')
        wait_until(lambda: s.run("return !!document.getElementById('shl');"), what="the links")
        font, lines, seen, whole = s.run(
            "const t = document.getElementById('shl');"
            "return [getComputedStyle(t).fontFamily, t.value.split('\\n').length, t.clientHeight, t.scrollHeight];")
        self.assertIn("monospace", font)
        self.assertEqual(lines, 3)
        self.assertGreaterEqual(seen, whole, "every wrapped line of the links shows")
        s.run("document.querySelectorAll('#toast > div').forEach(d => d.remove()); return null;")
        self.shot("drive-narrow-share-links")
        s.resize(1180)
        self.shot("drive-share-links")


class NarrowDark(Narrow):
    theme = "Adwaita:dark"


class Dark(Sections):
    theme = "Adwaita:dark"


if __name__ == "__main__":
    run_tests(sys.modules[__name__])
