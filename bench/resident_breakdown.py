"""Where the resident memory of a fresh process goes after its open and 20 recalls.

    python bench/resident_breakdown.py STORE.db [--recalls 20] [--query "..."] [--module-dir DIR]

Opens a copy of nothing: STORE.db is opened as it is (copy a shared store first). A child process
imports velmoradb (from `--module-dir` when given, to measure another build's module beside this
one), opens the store with embedding_dim=64, answers `--recalls` full recalls (text, top_k 10),
and prints one JSON line:

- rss_*: VmRSS after the imports, after the open, after the recalls, and after a malloc_trim(0)
  (what the allocator held free and gave back), with VmHWM;
- smaps: /proc/self/smaps_rollup after the recalls (anonymous against file-backed pages);
- malloc: mallinfo2 after the recalls (heap in the arenas, in use, free, mmapped chunks) and, from
  malloc_info, each arena's size and free bytes;
- threads: the number of threads and the resident pages of the thread stacks (the anonymous
  mappings with a guard page just below them);
- sqlite: PRAGMA cache_size of the connection `_conn` reads through;
- with `--settled N`, the p50 of N more recalls after all that (settled_p50_ms), after
  `--settle-seconds` of untimed recalls, and the resident size, the peak (VmHWM: the mirror's
  build usually ends while settling) and the heap after them, the resident size after another
  malloc_trim(0) (rss_settled_trim), with VmRSS about once a second
  while settling (rss_series: seconds since the open's start, bytes).
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys

CHILD = r"""
import ctypes, json, os, re, sys, time
path, recalls, query, module_dir, settled = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
settle_s = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
if module_dir:
    sys.path.insert(0, module_dir)
libc = ctypes.CDLL("libc.so.6")

def status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            k = line.split(":")[0]
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(line.split()[1]) * (1024 if k != "Threads" else 1)
    return out

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]

def mallinfo():
    libc.mallinfo2.restype = Mallinfo2
    m = libc.mallinfo2()
    return {"arena_heap": m.arena, "mmapped_chunks": m.hblkhd, "in_use": m.uordblks, "free_held": m.fordblks,
            "top_releasable": m.keepcost}

def arenas():
    buf, size = ctypes.c_char_p(), ctypes.c_size_t()
    libc.open_memstream.restype = ctypes.c_void_p
    f = libc.open_memstream(ctypes.byref(buf), ctypes.byref(size))
    libc.malloc_info(0, ctypes.c_void_p(f))
    libc.fclose(ctypes.c_void_p(f))
    xml = ctypes.string_at(buf, size.value).decode()
    out = []
    for m in re.finditer(r'<heap nr="(\d+)">(.*?)</heap>', xml, re.S):
        body = m.group(2)
        free = sum(int(x) for x in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"/>', body))
        cur = re.search(r'<system type="current" size="(\d+)"/>', body)
        out.append({"arena": int(m.group(1)), "system": int(cur.group(1)) if cur else 0, "free": free})
    return out

def rollup():
    out = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return {k: out.get(k, 0) for k in ("Rss", "Anonymous", "Private_Dirty", "Private_Clean", "Shared_Clean")}

def stacks():
    # A thread stack: an anonymous rw mapping right above its one-page ---p guard (an arena's
    # reserve is a ---p mapping too, but above its heap and far larger than a page).
    maps = []
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                maps.append([lo, hi, head[1], len(head) < 6, 0])
            elif line.startswith("Rss:") and maps:
                maps[-1][4] = int(line.split()[1]) * 1024
    total = count = 0
    for prev, cur in zip(maps, maps[1:]):
        if prev[2] == "---p" and prev[1] - prev[0] == 4096 and prev[1] == cur[0] and cur[2] == "rw-p" and cur[3]:
            total += cur[4]
            count += 1
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n = re.sub(r"\d+$", "N", f.read().strip())
        except OSError:  # the thread ended since the listing (gone, or gone while read)
            continue
        names[n] = names.get(n, 0) + 1
    return {"stacks": count, "stack_rss": total, "thread_names": names}

s0 = status()
import velmoradb
s_import = status()
t0 = time.perf_counter()
db = velmoradb.VelmoraDB(path, embedding_dim=64)
t_open = time.perf_counter() - t0
s_open = status()
mi_open = mallinfo()
lat = []
for _ in range(recalls):
    t = time.perf_counter()
    db.recall(query=query, top_k=10)
    lat.append(time.perf_counter() - t)
s_rec = status()
mi = mallinfo()
ar = arenas()
ro = rollup()
st = stacks()
row = db._conn.execute("PRAGMA cache_size").fetchall()[0]
cache = list(row.values())[0] if isinstance(row, dict) else row[0]
libc.malloc_trim(0)
s_trim = status()
lat.sort()
t_end = time.perf_counter() + settle_s
series = []  # (seconds since the open, VmRSS) about once a second while settling
next_sample = time.perf_counter()
while time.perf_counter() < t_end:
    db.recall(query=query, top_k=10)
    if time.perf_counter() >= next_sample:
        series.append((round(time.perf_counter() - t0, 1), status()["VmRSS"]))
        next_sample = time.perf_counter() + 1.0
more = []
for _ in range(settled):
    t = time.perf_counter()
    db.recall(query=query, top_k=10)
    more.append(time.perf_counter() - t)
more.sort()
s_settled = status()
mi_settled = mallinfo()
ar_settled = arenas()
libc.malloc_trim(0)
s_settled_trim = status()
print(json.dumps({"module": velmoradb.__file__, "open_s": t_open, "recall_p50_ms": 1000 * lat[len(lat) // 2],
                  "settled_p50_ms": 1000 * more[len(more) // 2] if more else None,
                  "rss_start": s0["VmRSS"], "rss_imports": s_import["VmRSS"], "rss_open": s_open["VmRSS"],
                  "rss_recalls": s_rec["VmRSS"], "rss_after_trim": s_trim["VmRSS"], "peak": s_trim["VmHWM"],
                  "threads": s_rec["Threads"], "rss_settled": s_settled["VmRSS"], "peak_settled": s_settled["VmHWM"],
                  "rss_settled_trim": s_settled_trim["VmRSS"],
                  "rss_series": series,
                  "malloc_settled": mi_settled, "arenas_settled": ar_settled, "malloc_after_open": mi_open, "malloc": mi,
                  "arenas": ar, "smaps": ro, **st, "sqlite_cache_size": cache}))
"""


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("store")
    ap.add_argument("--recalls", type=int, default=20)
    ap.add_argument("--query", default="what did the team decide about the release")
    ap.add_argument("--module-dir", default="")
    ap.add_argument("--settled", type=int, default=0,
                    help="recalls after the measurement whose p50 is reported as settled_p50_ms")
    ap.add_argument("--settle-seconds", type=float, default=0.0,
                    help="seconds of untimed recalls before those (the open's background work ends)")
    ap.add_argument("--summary", action="store_true", help="print a short table instead of the JSON")
    args = ap.parse_args()
    done = subprocess.run([sys.executable, "-c", CHILD, args.store, str(args.recalls), args.query, args.module_dir,
                           str(args.settled), str(args.settle_seconds)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    line = done.stdout.strip().splitlines()[-1]
    if not args.summary:
        print(line)
        return
    r = json.loads(line)
    mb = lambda v: f"{v / 1e6:,.0f}"  # noqa: E731
    free_arenas = sum(a["free"] for a in r["arenas"])
    print(f"open {r['open_s']:.2f} s, recall p50 {r['recall_p50_ms']:.2f} ms, {r['threads']} threads")
    print(f"resident MB: imports {mb(r['rss_imports'])}, open {mb(r['rss_open'])}, 20 recalls {mb(r['rss_recalls'])}, "
          f"after malloc_trim {mb(r['rss_after_trim'])}, peak {mb(r['peak'])}")
    m = r["malloc"]
    print(f"heap MB: arenas {mb(m['arena_heap'])} + mmapped {mb(m['mmapped_chunks'])}; in use {mb(m['in_use'])}, "
          f"free held {mb(m['free_held'])}; {len(r['arenas'])} arenas, free in them {mb(free_arenas)}")
    print(f"smaps MB: anonymous {mb(r['smaps']['Anonymous'])}, file-backed "
          f"{mb(r['smaps']['Rss'] - r['smaps']['Anonymous'])}; stacks {r['stacks']} resident {mb(r['stack_rss'])}")


if __name__ == "__main__":
    main()
