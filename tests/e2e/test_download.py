"""Downloads in the real window against velantra-standin: the download view, its Drive browser,
the receiving folder and its volume chips, the packing options, and the task card that follows.

Run: python3 test_download.py --app PATH/velantra --standin PATH/velantra-standin --out DIR [names...]
(inside a private D-Bus session: dbus-run-session -- python3 ...)."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import zipfile

import test_upload
from test_upload import UploadTest
from webdriver import run_tests, wait_until


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class DownloadTest(UploadTest):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="velantra-down-")
        # The desktop's folder opener is a script that writes down what it was asked to open.
        self.xdg = tempfile.mkdtemp(prefix="velantra-xdg-")
        self.opened = os.path.join(self.xdg, "opened")
        os.makedirs(os.path.join(self.xdg, "data", "applications"))
        os.makedirs(os.path.join(self.xdg, "config"))
        opener = os.path.join(self.xdg, "opener.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf %s "$1" > "' + self.opened + '"\n')
        os.chmod(opener, 0o755)
        with open(os.path.join(self.xdg, "data", "applications", "velantra-test-open.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Open\nExec=" + opener + " %u\nMimeType=inode/directory;\nNoDisplay=true\n")
        with open(os.path.join(self.xdg, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=velantra-test-open.desktop\n")
        self.more_env = {"VELANTRA_TEST_PICK": self.out, "XDG_DATA_HOME": os.path.join(self.xdg, "data"),
                         "XDG_CONFIG_HOME": os.path.join(self.xdg, "config")}
        super().setUp()
        self.s.click('#nav [data-v="down"]')
        wait_until(lambda: self.s.run("return !!document.querySelector('#dbrw .fl .it');"), what="the Drive listing")

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.out, ignore_errors=True)
        shutil.rmtree(self.xdg, ignore_errors=True)

    def shot(self, name):
        # Two frames and a moment more, so the snapshot shows the page as drawn, not an older frame.
        self.s.run_async("const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        time.sleep(1)
        super().shot(name)

    def row(self, name):
        """Index of the listed item called `name`."""
        return wait_until(lambda: (i := self.s.run(
            "const f = S.form.down; if (!f.items) return -1; return f.items.findIndex(it => it.name === arguments[0]);",
            name)) >= 0 and i + 1, what=f"the row {name!r}") - 1

    def open_folder(self, name):
        i = self.row(name)
        self.s.click(f'#dbrw .it[data-i="{i}"] .nm')
        wait_until(lambda: name in (self.text("#dbrw .crumb") or "") and self.s.run("return S.form.down.items !== null;"),
                   what=f"the folder {name!r} opened")

    def check(self, name):
        i = self.row(name)
        self.s.click(f'#dbrw [data-w="ck"][data-i="{i}"]')

    def pack(self, on):
        """The packing box as asked (its first state follows the settings)."""
        if self.s.run("return document.querySelector('[data-w=\"pack\"]').checked;") != on:
            self.s.click('[data-w="pack"]')
        wait_until(lambda: self.s.run("return !!document.querySelector('[data-w=\"fmt\"]');") == on, what=f"packing {on}")

    def choose_out(self):
        self.s.click('[data-w="pick"]')
        wait_until(lambda: self.s.run("return document.getElementById('dout').value;") == self.out, what="the chosen folder")

    def start(self):
        wait_until(lambda: not self.s.run("return document.getElementById('dgo').disabled;"), what="a ready start button")
        self.s.click("#dgo")
        wait_until(lambda: self.text("#dsum") == "Chọn tệp hoặc thư mục trên Drive", what="the emptied choice")


class PlainThenZip(DownloadTest):
    def test_folder_with_documents_then_zip_of_small_files(self):
        s = self.s
        st = self.si.state()
        by_name = {i["name"]: i for i in st["items"]}
        # "Tài liệu" (two Google documents and a PDF) and a file at the top.
        self.check("Tài liệu")
        self.check("Ghi chú.txt")
        self.assertEqual(self.text("#dcnt"), "đã chọn 2 mục")
        self.assertEqual(self.text("#dsum"), "Chọn nơi lưu trên máy")
        self.assertTrue(s.run("return document.getElementById('dgo').disabled;"))
        self.choose_out()
        self.assertEqual(self.text("#dsum"), "2 mục → " + self.out)
        self.assertEqual(s.run("return document.getElementById('dout').readOnly;"), True)
        self.pack(False)
        self.assertIn("Tải nguyên tệp về, giữ cấu trúc thư mục.", self.text("#dopt"))
        self.shot("download-plain")
        self.start()
        t = self.wait_done(1)[0]
        self.assertEqual(t["kind"], "down")
        got = sorted(os.path.relpath(os.path.join(d, n), self.out) for d, _, ns in os.walk(self.out) for n in ns)
        self.assertEqual(got, ["Ghi chú.txt", "Tài liệu/Chi tiêu gia đình.xlsx", "Tài liệu/Hợp đồng thuê nhà.pdf",
                               "Tài liệu/Kế hoạch năm.docx"])
        for rel in ("Ghi chú.txt", "Tài liệu/Hợp đồng thuê nhà.pdf"):
            self.assertEqual(md5(os.path.join(self.out, rel)), by_name[os.path.basename(rel)]["md5"], rel)
        for rel in ("Tài liệu/Kế hoạch năm.docx", "Tài liệu/Chi tiêu gia đình.xlsx"):
            self.assertGreater(os.path.getsize(os.path.join(self.out, rel)), 0, rel)
        # The card reaches "Xong" and opens the folder.
        s.click('#nav [data-v="tasks"]')
        wait_until(lambda: self.text(f"#t{t['id']} .pill") == "Xong", what="the card's Xong")
        self.shot("download-done")
        self.click_text(f"#t{t['id']} button", "Mở thư mục")
        wait_until(lambda: os.path.exists(self.opened) and os.path.getsize(self.opened) > 0, what="the folder opened")
        with open(self.opened) as f:
            self.assertEqual(urllib.parse.unquote(f.read()).removeprefix("file://"), self.out)

        # Again as one zip of the small files, named by hand: the form kept the folder and options.
        zdir = os.path.join(self.out, "z")
        os.mkdir(zdir)
        s.click('#nav [data-v="down"]')
        self.open_folder("Tài liệu")
        s.run("const f = S.form.down; f.out = arguments[0]; go('down'); return null;", zdir)
        wait_until(lambda: s.run("return S.form.down.items !== null && !!document.querySelector('#dbrw .it');"), what="the listing")
        s.click("#dbrw [data-w='all']")
        self.assertEqual(self.text("#dcnt"), "đã chọn 3 mục")
        self.pack(True)
        self.assertTrue(s.run("return document.querySelector('[data-w=\"mode\"][value=\"small\"]').checked;"))
        s.run("const n = document.querySelector('[data-w=\"name\"]'); n.value = 'Gói <b>'; n.dispatchEvent(new Event('input', {bubbles: true}));"
              "return null;")
        self.shot("download-zip")
        self.start()
        ts = self.wait_done(2)
        archives = [n for n in os.listdir(zdir) if n.endswith(".zip")]
        self.assertEqual(len(archives), 1, os.listdir(zdir))
        self.assertEqual(os.listdir(zdir), archives, "only the archive: every file is small")
        z = os.path.join(zdir, archives[0])
        self.assertEqual(subprocess.run(["unzip", "-tq", z], capture_output=True).returncode, 0)
        with zipfile.ZipFile(z) as zf:
            self.assertEqual(sorted(zf.namelist()), ["Chi tiêu gia đình.xlsx", "Hợp đồng thuê nhà.pdf", "Kế hoạch năm.docx"])
            self.assertEqual(hashlib.md5(zf.read("Hợp đồng thuê nhà.pdf")).hexdigest(), by_name["Hợp đồng thuê nhà.pdf"]["md5"])
        self.assertIn("gom vào", max(ts, key=lambda t: t["id"])["result"])


class SevenZip(DownloadTest):
    def test_folder_in_one_7z(self):
        s = self.s
        by_name = {i["name"]: i for i in self.si.state()["items"]}
        self.check("Tài liệu")
        self.choose_out()
        self.pack(True)
        s.click('[data-w="mode"][value="all"]')
        s.run("const f = document.querySelector('[data-w=\"fmt\"]'); f.value = '7z'; f.dispatchEvent(new Event('change', {bubbles: true}));"
              "return null;")
        wait_until(lambda: s.run("return S.form.down.fmt;") == "7z", what="the 7z format")
        self.start()
        self.wait_done(1)
        archives = os.listdir(self.out)
        self.assertEqual(len(archives), 1, archives)
        self.assertTrue(archives[0].endswith(".7z"), archives)
        a = os.path.join(self.out, archives[0])
        self.assertEqual(subprocess.run(["7zz", "t", a], capture_output=True).returncode, 0)
        x = os.path.join(self.out, "x")
        subprocess.run(["7zz", "x", "-o" + x, a], capture_output=True, check=True)
        got = sorted(os.path.relpath(os.path.join(d, n), x) for d, _, ns in os.walk(x) for n in ns)
        self.assertEqual(got, ["Tài liệu/Chi tiêu gia đình.xlsx", "Tài liệu/Hợp đồng thuê nhà.pdf", "Tài liệu/Kế hoạch năm.docx"])
        self.assertEqual(md5(os.path.join(x, "Tài liệu", "Hợp đồng thuê nhà.pdf")), by_name["Hợp đồng thuê nhà.pdf"]["md5"])


class Browser(DownloadTest):
    def test_choice_order_select_all_and_one_task_per_click(self):
        s = self.s
        self.open_folder("Ảnh gia đình")
        self.check("Sinh nhật bé.jpg")
        self.check("Biển Nha Trang.jpg")
        s.click('#dbrw .crumb [data-i="0"]')
        wait_until(lambda: s.run("return S.form.down.items !== null && S.form.down.stack.length === 1;"), what="the top")
        self.check("Tài liệu")
        self.assertEqual(self.text("#dcnt"), "đã chọn 3 mục")
        self.assertEqual([p["name"] for p in s.run("return [...S.form.down.sel.values()];")],
                         ["Sinh nhật bé.jpg", "Biển Nha Trang.jpg", "Tài liệu"])
        self.assertEqual(s.run("return [...S.form.down.sel.values()][2].mime;"), "application/vnd.google-apps.folder")
        # "Chọn tất cả" here, then again: only this folder's items leave the choice.
        s.click("#dbrw [data-w='all']")
        n = s.run("return S.form.down.items.length;")
        self.assertEqual(self.text("#dcnt"), f"đã chọn {2 + n} mục")
        s.click("#dbrw [data-w='all']")
        self.assertEqual(self.text("#dcnt"), "đã chọn 2 mục")
        # Two clicks in a row start one task.
        self.choose_out()
        self.pack(False)
        s.run("const b = document.getElementById('dgo'); b.click(); b.click(); return null;")
        wait_until(lambda: self.text("#dsum") == "Chọn tệp hoặc thư mục trên Drive", what="the emptied choice")
        self.assertEqual(s.run("return document.getElementById('dout').value;"), self.out, "the folder stays")
        self.wait_done(1)
        self.assertEqual(sorted(os.listdir(self.out)), ["Biển Nha Trang.jpg", "Sinh nhật bé.jpg"])

    def test_chips_texts_and_numbers(self):
        s = self.s
        # Volume chips compare whole path components.
        s.run("S.vols = [{path: '/mnt/nas', name: 'nas', net: true}, {path: '/mnt/nas2', name: 'nas2', net: true},"
              " {path: '/media/u/<i>x</i>', name: '<img src=x onerror=window.__x=1>', net: false}];"
              "S.form.down.out = '/mnt/nas2/Ảnh'; go('down'); return null;")
        self.assertEqual(s.run("return [...document.querySelectorAll('#dvol .chip')].map(c => c.classList.contains('on'));"),
                         [False, True, False])
        self.assertFalse(s.run("return !!document.querySelector('#dvol img, #dvol i');"))
        s.click('#dvol [data-i="0"]')
        self.assertEqual(s.run("return document.getElementById('dout').value;"), "/mnt/nas")
        # Listed names are text, never markup.
        s.run("const f = S.form.down; f.items = [{id: 'q', name: '<img src=x onerror=window.__x=1>', mimeType: 'text/plain', size: 5}];"
              "go('down'); return null;")
        self.assertFalse(s.run("return !!document.querySelector('#dbrw img') || !!window.__x;"))
        self.assertEqual(self.text("#dbrw .it .nm"), "<img src=x onerror=window.__x=1>")
        # The size limit: empty, 0 or not a number gives 20; below 1 gives 1; no upper bound.
        self.assertEqual(s.run("return ['', '0', 'abc', '-3', '5000', '7', '2.4'].map(smallMb);"), [20, 20, 20, 1, 5000, 7, 2])
        # A refusal is shown as it comes and changes nothing.
        s.run("S.form.down.out = 'relative/place'; S.form.down.sel.set('q', {id: 'q', name: 'q', mime: ''}); go('down'); return null;")
        s.click("#dgo")
        wait_until(lambda: "Không phải đường dẫn đầy đủ" in (self.text("#toast") or ""), what="the refusal")
        self.assertEqual(self.text("#dcnt"), "đã chọn 1 mục")
        self.assertEqual(self.tasks(), [])

    def test_by_keyboard_folders_open_and_each_press_keeps_the_focus(self):
        s = self.s
        active = lambda: s.run("const a = document.activeElement;"
                               "return a && a.dataset ? [a.dataset.w || a.id || a.tagName, a.dataset.i || a.value || ''] : null;")
        # From a folder's box, Tab reaches its name; Enter opens it and the new list has the focus.
        i = self.row("Ảnh gia đình")
        s.run("document.querySelector('#dbrw [data-w=\"ck\"][data-i=\"' + arguments[0] + '\"]').focus(); return null;", i)
        s.press("Tab")
        self.assertEqual(active(), ["open", str(i)])
        s.press("Enter")
        wait_until(lambda: "Ảnh gia đình" in (self.text("#dbrw .crumb") or "") and s.run("return S.form.down.items !== null;"),
                   what="the folder opened")
        wait_until(lambda: active() == ["ck", "0"], 5, what="the focus on the new list's first box")
        # Space on a box chooses its item and leaves the focus on it; Tab goes on to the next one.
        s.press(" ")
        self.assertEqual(self.text("#dcnt"), "đã chọn 1 mục")
        self.assertEqual(active(), ["ck", "0"])
        first_is_folder = s.run("return S.form.down.items[0].mimeType === FOLDER_MIME;")
        s.press("Tab")
        self.assertEqual(active(), ["open", "0"] if first_is_folder else ["ck", "1"])
        # The packing box and its choices, drawn anew on each change, keep the focus too.
        s.run("document.querySelector('[data-w=\"pack\"]').focus(); return null;")
        on = s.run("return S.form.down.pack;")
        s.press(" ")
        self.assertEqual(s.run("return S.form.down.pack;"), not on)
        self.assertEqual(active(), ["pack", "on"])
        if on:
            s.press(" ")
        s.run("document.querySelector('[data-w=\"mode\"]:checked').focus(); return null;")
        s.press("ArrowDown")
        self.assertEqual(s.run("return S.form.down.mode;"), "all")
        self.assertEqual(active(), ["mode", "all"])

    def test_no_drive_account(self):
        s = self.s
        s.run("S.me = Object.assign({}, S.me, {acc: S.me.acc.map(a => Object.assign({}, a, {dr: 0}))}); S.form = {}; go('down'); return null;")
        self.assertIn("Chưa có tài khoản Google nào được kết nối", self.text("#dbrw"))
        self.assertEqual(self.text("#dsum"), "Chọn tệp hoặc thư mục trên Drive")
        self.assertTrue(s.run("return document.getElementById('dgo').disabled;"))


class Looks(DownloadTest):
    """Screenshots of the view, for a person to look at (light, or dark with GTK_THEME=Adwaita:dark)."""

    def test_view(self):
        s = self.s
        tag = "dark" if "dark" in os.environ.get("GTK_THEME", "") else "light"
        self.open_folder("Tài liệu")
        self.check("Kế hoạch năm")
        self.check("Hợp đồng thuê nhà.pdf")
        self.choose_out()
        self.pack(False)
        self.shot(f"{tag}-down-plain")
        self.pack(True)
        self.shot(f"{tag}-down-pack")


if __name__ == "__main__":
    run_tests(test_upload)
