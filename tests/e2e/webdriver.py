"""A small WebDriver client over HTTP (standard library only), and the harness that starts a
private X server, the WebKit driver and the real program for each test."""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(fn, timeout=20.0, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except WebDriverError as e:
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Session:
    def __init__(self, base, sid):
        self.base, self.sid = base, sid

    def _req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(value.get("error", str(e.code)), value.get("message", "")) from None

    def cmd(self, method, path, body=None, timeout=60):
        return self._req(method, f"/session/{self.sid}{path}", body, timeout)

    def run(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge: ("ok", value) or ("err", reason)."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__VELANTRA__.core.invoke(arguments[0], arguments[1]).then("
            "  v => done(['ok', v]), e => done(['err', e, typeof e]));",
            name, {} if args is None else args)

    def patch_commands(self, body):
        """Puts `body`, the text of a function of (cmd, args, pass) that returns the promise of the
        reply's JSON text, between the page and the core; pass() sends the command on and gives
        the promise of its reply's JSON text (the shell carries it as the message's error text).
        The bridge object is frozen; the message port beneath it is where a test can stand."""
        self.run("const proto = Object.getPrototypeOf(window.webkit.messageHandlers.velantra);"
                 "const send = window.__send || proto.postMessage; window.__send = send;"
                 "const f = (cmd, args, pass) => {" + body + "};"
                 "const reply = (e) => { const t = typeof e === 'string' ? e : e && e.message; let r = null;"
                 "  try { r = JSON.parse(t); } catch (_) {}"
                 "  if (r && typeof r === 'object' && ('ok' in r || 'err' in r)) return t; throw e; };"
                 "proto.postMessage = function (text) { let m = null; try { m = JSON.parse(text); } catch (e) {}"
                 "  const pass = () => send.call(this, text).then(r => r, reply);"
                 "  return m && typeof m.cmd === 'string' ? f(m.cmd, m.args, pass) : pass(); };"
                 "return null;")

    def find(self, css):
        return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        # A toast may lie over the target for a few seconds, as it would for a person, who waits
        # for it to go; anything else that covers the target for longer is a fault.
        end = time.monotonic() + 10
        while True:
            try:
                self.cmd("POST", f"/element/{self.find(css)}/click", {})
                return
            except WebDriverError as e:
                if e.error != "element click intercepted" or time.monotonic() > end:
                    raise
                time.sleep(0.25)

    # WebDriver's codes for the named keys a test presses.
    KEYS = {"Enter": "\ue007", "Escape": "\ue00c", "Tab": "\ue004", "Backspace": "\ue003", "Delete": "\ue017",
            "F2": "\ue032", "Control": "\ue009", "Shift": "\ue008", "ArrowLeft": "\ue012", "ArrowUp": "\ue013",
            "ArrowRight": "\ue014", "ArrowDown": "\ue015", "PageUp": "\ue00e", "PageDown": "\ue00f", "End": "\ue010",
            "Home": "\ue011"}

    def press(self, key, ctrl=False, shift=False):
        """A real key press, down and up, to whatever has the focus, as a keyboard sends it: the
        page sees trusted events, and the key's own action (a focused button pressed by Enter)
        follows unless the page prevents it."""
        k = self.KEYS.get(key, key)
        mods = ([self.KEYS["Control"]] if ctrl else []) + ([self.KEYS["Shift"]] if shift else [])
        seq = [{"type": "keyDown", "value": m} for m in mods] + \
              [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}] + \
              [{"type": "keyUp", "value": m} for m in reversed(mods)]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})

    def click_at(self, x, y):
        """A real click of the mouse at a point of the page, whatever lies there."""
        self.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                                                               {"type": "pointerDown", "button": 0},
                                                               {"type": "pointerUp", "button": 0}]}]})

    def keys(self, text):
        """Types `text` key by key into whatever has the focus."""
        seq = [a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})

    def type_into(self, css, text):
        """Types `text` into the element as a person would, key by key."""
        self.cmd("POST", f"/element/{self.find(css)}/value", {"text": text})

    def resize(self, width, height=760):
        """Gives the window a new size and waits until the page has it (900 px is the window's
        narrowest)."""
        self.cmd("POST", "/window/rect", {"width": width, "height": height})
        wait_until(lambda: self.run("return window.innerWidth;") == width, 10, what=f"a page {width} px wide")

    def screenshot(self, path):
        # WebKit's snapshot gives up with a bare "unknown error" when the web process is slow to
        # paint (a loaded machine); the page is still there, so ask again before failing.
        # Let the page draw what the test just did before the snapshot is taken: on a busy
        # machine the snapshot otherwise shows an older frame (a view half drawn, or the screen
        # before sign-in).
        try:
            self.run_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        except WebDriverError:
            pass
        for attempt in range(4):
            try:
                png = base64.b64decode(self.cmd("GET", "/screenshot"))
                break
            except WebDriverError as e:
                if attempt == 3 or e.error != "unknown error":
                    raise
                time.sleep(1 + attempt)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def title(self):
        return self.cmd("GET", "/title")


class Harness:
    """Xvfb + WebKitWebDriver + the program, started with --automation, in a fresh data folder."""

    def __init__(self, app, extra_env=None):
        self.app = app
        self.tmp = tempfile.mkdtemp(prefix="velantra-e2e-")
        self.procs = []
        self.session = None
        self.pid_file = os.path.join(self.tmp, "app.pid")
        self.exit_file = os.path.join(self.tmp, "app.exit")
        self._start_x()
        self._start_driver(extra_env or {})

    def _start_x(self):
        r, w = os.pipe()
        x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.procs.append(x)

    def _start_driver(self, extra_env):
        # The driver launches this wrapper, which records the program's id and exit code.
        wrapper = os.path.join(self.tmp, "velantra-wrapper.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n"$VEL_APP" "$@" &\necho $! > "$VEL_PID_FILE"\nwait $!\necho $? > "$VEL_EXIT_FILE"\n')
        os.chmod(wrapper, 0o755)
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "HOME": self.tmp,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
            # Xvfb has no GPU: the engine's GPU painting then runs on Mesa's software GL, where
            # its painting thread now and then dies on an assertion and takes the page with it
            # (the driver then answers "Could not parse script result"). Software painting
            # draws the same page without that path.
            "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
            "VELANTRA_SERVER": "http://127.0.0.1:9",
            "VELANTRA_TEST_KEYCHAIN": "memory",
            "VEL_APP": self.app,
            "VEL_PID_FILE": self.pid_file,
            "VEL_EXIT_FILE": self.exit_file,
        })
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
        env["UBSAN_OPTIONS"] = ":".join(filter(None, [env.get("UBSAN_OPTIONS", ""), "suppressions=" + supp]))
        env.pop("VELANTRA_TEST_PICK", None)
        env.update(extra_env)
        port = free_port()
        self.log = open(os.path.join(self.tmp, "driver.log"), "w")
        d = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                             stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(d)
        base = f"http://127.0.0.1:{port}"

        def up():
            try:
                with urllib.request.urlopen(base + "/status", timeout=2) as r:
                    return json.loads(r.read())["value"]["ready"]
            except OSError:
                return False
        wait_until(up, 20, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}}}
        value = Session(base, "")._req("POST", "/session", caps, timeout=90)
        self.session = Session(base, value["sessionId"])

    def app_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def exit_code(self, timeout=15):
        def read():
            try:
                with open(self.exit_file) as f:
                    t = f.read().strip()
                    return t if t else None
            except OSError:
                return None
        return int(wait_until(read, timeout, what="the program to end"))

    def close(self):
        if self.session:
            try:
                self.session._req("DELETE", f"/session/{self.session.sid}", timeout=10)
            except Exception:
                pass
        pid = self.app_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_tests(module, standin=True):
    """The command line of every window test file: --app, --out (and --standin, --portal) become
    the module's APP, OUT (and STANDIN, PORTAL); the remaining arguments name the tests to run."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    if standin:
        ap.add_argument("--standin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--portal")  # the stand-in settings portal, for the files that use it
    ns, rest = ap.parse_known_args()
    module.APP, module.OUT = os.path.abspath(ns.app), os.path.abspath(ns.out)
    module.PORTAL = os.path.abspath(ns.portal) if ns.portal else None
    if standin:
        module.STANDIN = os.path.abspath(ns.standin)
    os.makedirs(module.OUT, exist_ok=True)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + rest)
