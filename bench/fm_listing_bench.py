#!/usr/bin/env python3
"""Lists and paints a Drive folder of many items in the real window, beside curl fetching the same
pages from the same stand-in server.

  fm_listing_bench.py --app BUILD/app/src/shell/velantra --standin BUILD/tests/fakes/velantra-standin
                      [--items 10000] [--rounds 5]

Ours: from the folder's opening in the file manager until its listing is whole and its rows in
sight are painted (the fm_list command, Drive's pages, the reply to the page, sorting, the paint;
a long folder keeps only the rows in sight in the page). Peer: one curl process per page, each page's
token read from the one before (the pages cannot be asked for side by side), the same query,
fields, order and page size; as many tiny requests, one curl each, measure what those process
starts alone cost, and the peer is also shown without them. Rounds are interleaved; medians and
peak memory are printed, then the painted rows are checked against the server's listing."""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Harness, wait_until  # noqa: E402

FIELDS = "nextPageToken,files(id,name,mimeType,size,modifiedTime,md5Checksum,starred,shared,webViewLink)"


def start_standin(path, seed):
    p = subprocess.Popen([path, "--seed", seed], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env = {}
    while "VELANTRA_PHOTOS_BASE" not in env:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("the stand-in did not start (does it take --seed?)")
        k, v = line.strip().split("=", 1)
        env[k] = v
    return p, env


def curl_listing(base, folder):
    q = f"'{folder}' in parents and trashed=false"
    names, token = [], ""
    while True:
        qs = {"q": q, "fields": FIELDS, "pageSize": "1000", "supportsAllDrives": "true",
              "includeItemsFromAllDrives": "true", "orderBy": "folder,name"}
        if token:
            qs["pageToken"] = token
        url = base + "/drive/v3/files?" + urllib.parse.urlencode(qs, quote_via=urllib.parse.quote)
        out = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer bench", url], capture_output=True, check=True)
        page = json.loads(out.stdout)
        names += [f["name"] for f in page["files"]]
        token = page.get("nextPageToken", "")
        if not token:
            return names


def curl_startups(base, n):
    """n curl processes asking for something tiny: what the peer's process per page costs alone."""
    t0 = time.monotonic()
    for _ in range(n):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer bench",
                        base + "/drive/v3/about?fields=kind"], check=True)
    return time.monotonic() - t0


def app_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", required=True)
    ap.add_argument("--standin", required=True)
    ap.add_argument("--items", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="vel-fm-bench-")
    seed = os.path.join(tmp, "Nhiều tệp")
    os.mkdir(seed)
    for i in range(a.items):
        open(os.path.join(seed, f"tệp {i:05d}.txt"), "w").close()
    standin, env = start_standin(os.path.abspath(a.standin), seed)
    folder = env.pop("VELANTRA_SEED_ID")
    h = Harness(os.path.abspath(a.app), env)
    s = h.session
    try:
        wait_until(lambda: s.run("return !!document.getElementById('lgo');"), 30, what="the sign-in screen")
        s.click("#lgo")
        wait_until(lambda: s.run("return !document.getElementById('app').hidden && !!S.me;"), 30, what="sign-in")
        s.run("go('files'); return null;")
        ours, peer, starts = [], [], []
        for r in range(a.rounds):
            ms = s.run_async(
                "const done = arguments[arguments.length - 1], n = arguments[1];"
                "S.fm.stack = [FM_ROOT()]; S.fm.sec = 'dir'; S.fm.q = '';"
                "const t0 = performance.now();"
                "fmOpen({id: arguments[0], name: 'Nhiều tệp', mimeType: DIRM});"
                "const tick = () => (S.fm.view || []).length === n && document.querySelector('#flist .fr')"
                "  ? requestAnimationFrame(() => done(performance.now() - t0)) : setTimeout(tick, 5);"
                "tick();", folder, a.items)
            ours.append(ms / 1000)
            t0 = time.monotonic()
            names = curl_listing(env["VELANTRA_DRIVE_BASE"], folder)
            peer.append(time.monotonic() - t0)
            if len(names) != a.items:
                raise SystemExit(f"curl listed {len(names)} items")
            starts.append(curl_startups(env["VELANTRA_DRIVE_BASE"], -(-a.items // 1000)))
            print(f"round {r + 1}: ours {ours[-1]:.3f} s, curl {peer[-1]:.3f} s (its process starts alone"
                  f" {starts[-1]:.3f} s), load {os.getloadavg()[0]:.1f}", flush=True)
        listed = s.run("return S.fm.view.map(x => x.name);")
        shown = s.run("return [...document.querySelectorAll('#flist .fr .nm')].map(e => e.textContent);")
        if sorted(listed) != sorted(names) or len(listed) != a.items:
            raise SystemExit("the listing differs from the server's")
        if not shown or shown != listed[:len(shown)]:
            raise SystemExit("the painted rows are not the first rows of the listing")
        mo, mp = statistics.median(ours), statistics.median(peer)
        print(f"{a.items} items, median of {a.rounds}: ours (list + paint) {mo:.3f} s, curl (list only) {mp:.3f} s,"
              f" ratio {mo / mp:.2f}")
        # The peer starts a process per page (each page's token comes from the one before); without
        # those starts it is the server's pages and their transfer alone, the floor of any client.
        floor = max(statistics.median(p - st for p, st in zip(peer, starts)), 1e-3)
        print(f"curl without its process starts {floor:.3f} s: ratio {mo / floor:.2f};"
              f" ours beyond the server's pages {max(0.0, mo - floor):.3f} s")
        print(f"peak memory: program {app_peak_kib(h.app_pid()) / 1024:.1f} MiB (whole window),"
              f" curl {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.1f} MiB")
        print("goal: within 1 s:", "met" if mo <= 1.0 else "NOT met")
    finally:
        h.close()
        standin.terminate()
        standin.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
