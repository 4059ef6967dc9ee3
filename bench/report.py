#!/usr/bin/python3
"""Turns one run of the microbenchmarks (Google Benchmark JSON) and of the
end-to-end benchmark (bench/e2e/xelb_e2e.py JSON) into bench/results/latest.md
and prints it.

    report.py MICRO_JSON E2E_JSON OUTPUT_MD
"""

import json
import re
import sys

# Microbenchmark rows held against the targets.
FRAMING_TARGET_BPS = 200e6          # framing and dispatch of 64-byte packets
RING_TARGET_RATIO = 3.0             # rings within 3x of memcpy of the same size
RING_TARGETS = ("BM_ByteQueue_Put", "BM_GCircularBuffer_Write", "BM_GCircularBuffer_Read")

# Rows whose memcpy yardstick is the block they work through, not the packet.
BLOCK_SIZES = {
    "BM_framerPoll_noise": 10000,
    "BM_detectInit_random": 3000,
    "BM_detectInit_initRequests": 3000,
}

DESIGN = """\
## Figures set by design

- No thread sleeps for a fixed time while there is work. The main loop waits until host bytes
  arrive, a host comes or goes, Connect or Disconnect is asked for, or the program stops; with no
  host and both sessions at rest it waits with no time-out. The drain thread waits until bytes are
  queued for the host and then sends at once. The status window ticks only while it is on screen.
- Host bytes that arrive while the loop waits, from the host it already serves, get their loop
  pass at once on the receive thread (at the loop's priority; passes never overlap), so a request
  wakes one thread of the program, as socat's echo does; the loop is woken only for work that pass
  leaves.
- A silent host's connection is looked at every 2 s while output waits for it, otherwise after 2,
  4, 8 and then every 16 s.
- A main-loop pass finishes up to 256 host packets while they are data-acquisition packets (or
  consumed silently) and the Controller is idle; a tunnel packet ends the pass. Each framing poll
  takes at most 500 bytes; the loop moves at most what the 10000-byte host byte queue takes. Each
  packet is still one device write, in order.
- Host bytes wait in a 10000-byte receive buffer; the receive thread reads from the socket only
  what fits, so a fast host is slowed by TCP's window and loses nothing.
- Output to the host: what a protocol pass or one device read produces is queued together and then
  sent by the producing thread itself when the drain thread is idle and the host's socket takes it
  (never waiting for the host); the rest goes through the drain, at most 10000 bytes a pass. The
  write buffer holds 4 MiB, sized from the scheduling delays measured under load (the `delays`
  row); a packet that does not fit is dropped whole and counted ("The host is not reading: N
  packets for it were dropped whole.", at most once a second), and a send that stalls is retried
  with the rest while the host stays connected.
"""


def fmt_rate(bps):
    if bps >= 1e9:
        return "%.2f GB/s" % (bps / 1e9)
    if bps >= 1e6:
        return "%.1f MB/s" % (bps / 1e6)
    return "%.0f kB/s" % (bps / 1e3)


def size_of(name):
    base = name.split("/")[0]
    if base in BLOCK_SIZES:
        return BLOCK_SIZES[base]
    match = re.search(r"/(\d+)$", name)
    return int(match.group(1)) if match else None


def micro_section(micro):
    rows = [b for b in micro.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]
    memcpy = {}
    for b in rows:
        if b["name"].startswith("BM_memcpy/") and "bytes_per_second" in b:
            memcpy[int(b["name"].split("/")[1])] = b["bytes_per_second"]

    def yardstick(size):
        if size is None or not memcpy:
            return None
        nearest = min(memcpy, key=lambda s: abs(s - size))
        return nearest, memcpy[nearest]

    lines = ["| Benchmark | Rate (CPU time) | memcpy, same size | Slower than memcpy | Target |",
             "|---|---|---|---|---|"]
    verdicts = []
    for b in rows:
        name = b["name"]
        if name.startswith("BM_memcpy/"):
            continue
        if b.get("error_occurred"):
            lines.append("| %s | ERROR: %s | | | |" % (name, b.get("error_message", "")))
            verdicts.append((name, False, "error"))
            continue
        rate = b.get("bytes_per_second")
        if rate is None:
            lines.append("| %s | %.0f ns per call | | | |" % (name, b["cpu_time"]))
            continue
        ref = yardstick(size_of(name))
        ratio = ref[1] / rate if ref else None
        target = ""
        base = name.split("/")[0]
        if base == "BM_protocolStep" and name.endswith("/64"):
            ok = rate >= FRAMING_TARGET_BPS
            target = "%s (>= 200 MB/s)" % ("met" if ok else "MISSED")
            verdicts.append((name, ok, fmt_rate(rate)))
        elif base in RING_TARGETS and ratio is not None:
            ok = ratio <= RING_TARGET_RATIO
            target = "%s (<= 3x)" % ("met" if ok else "MISSED")
            verdicts.append((name, ok, "%.1fx" % ratio))
        lines.append("| %s | %s | %s (memcpy/%d) | %s | %s |" % (
            name, fmt_rate(rate), fmt_rate(ref[1]) if ref else "", ref[0] if ref else 0,
            "%.1fx" % ratio if ratio is not None else "", target))
    memcpy_line = ", ".join("%d B: %s" % (s, fmt_rate(memcpy[s])) for s in sorted(memcpy))
    return lines, memcpy_line, verdicts


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        micro = json.load(f)
    with open(sys.argv[2]) as f:
        e2e = json.load(f)

    context = micro.get("context", {})
    machine = e2e.get("machine", {})
    out = ["# XelbDevMgrX benchmark results", ""]
    out.append("- Date: %s" % e2e.get("date", context.get("date", "?")))
    out.append("- Machine: %s cores (%s), %s MHz, Linux %s; load average at the start %s" % (
        machine.get("cores", context.get("num_cpus", "?")), machine.get("cpu", "?"),
        context.get("mhz_per_cpu", "?"), machine.get("kernel", "?"),
        " ".join(str(x) for x in machine.get("load_average", []))))
    out.append("- Build: Release (-O3), g++; the program headless on the simulated device library")
    out.append("")
    out.append("## End to end (the real program over loopback)")
    out.append("")
    header = e2e.get("header", ("Figure", "Measured", "Reference", "Target"))
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for row in e2e.get("table", []):
        out.append("| " + " | ".join(str(c) for c in row) + " |")
    out.append("")
    out.append("## Microbenchmarks (in-process, one thread)")
    out.append("")
    lines, memcpy_line, verdicts = micro_section(micro)
    out.extend(lines)
    out.append("")
    out.append("memcpy in the same run: " + memcpy_line + ".")
    out.append("")
    missed = [v for v in verdicts if not v[1]]
    out.append("Microbenchmark targets: %d checked, %d missed%s." % (
        len(verdicts), len(missed),
        (": " + ", ".join("%s %s" % (n, r) for n, _, r in missed)) if missed else ""))
    out.append("")
    out.append(DESIGN)
    out.append("Where a target is missed, bench/README.md gives the diagnosis.")
    text = "\n".join(out) + "\n"
    with open(sys.argv[3], "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
