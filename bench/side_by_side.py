"""Side-by-side benchmark (prints figures, asserts nothing): Tolvex against the renderers people
would pick instead, Debian's gmediarender (libupnp) and Rygel (GUPnP) with its playbin renderer.

Each renderer runs alone in a fresh pair of test network namespaces (device and client), one after
the other in the same run, and gets the same work: SOAP polling under wrk, idle cost, launch and
SIGTERM, eventing (first event, one change reaching 1 to 300 subscribers, a live subscriber beside
a dead one) and a cast of a short tone. One table goes to standard output with each figure, the
best peer, the ratio Tolvex/best and the goals of issue 13; the same goes to a JSON file. Tolvex's
instruction count for one SOAP request (callgrind) is the figure that does not move with the
machine's noise.

    make bench
    python3 bench/side_by_side.py [--only tolvex,gmediarender,rygel] [--quick] [--json PATH]
                                  [--bin BUILD/bin] [--no-callgrind]

Needs root (namespaces), wrk, valgrind, sox, mpv, nsenter; gmediarender and Rygel are measured
when installed (scripts/install-deps --bench). Nothing leaves the namespaces.
"""

import argparse
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass

from measure import PeerBench, Plan, say
from device_side import PEER_CLASSES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = ("tolvex", "gmediarender", "rygel")
LABELS = {"tolvex": "Tolvex", "gmediarender": "gmediarender", "rygel": "Rygel"}


# ---------------------------------------------------------------------------------------------
# The table


@dataclass
class Goal:
    """A goal of issue 13. kind: "ratio" holds Tolvex against limit times the best peer, "peer"
    against limit times the named peer, "value" against limit itself; in the figure's better
    direction, strictly when strict ("below gmediarender's")."""
    kind: str
    limit: float
    text: str
    peer: str = ""
    strict: bool = False


@dataclass
class Figure:
    key: str
    label: str
    unit: str
    better: str           # "higher" or "lower"
    digits: int = 1
    goal: Goal = None


def _wrk_figures(tag, label, goals):
    rows = [Figure(f"{tag}_rps", f"{label}, req/s", "req/s", "higher", 0, goals.get("rps")),
            Figure(f"{tag}_p50", f"{label}, p50", "ms", "lower", 2),
            Figure(f"{tag}_p99", f"{label}, p99", "ms", "lower", 2, goals.get("p99")),
            Figure(f"{tag}_fail", f"{label}, failures", "", "lower", 0),
            Figure(f"{tag}_closed", f"{label}, connections closed per request", "", "lower", 3)]
    return rows


HALF = Goal("ratio", 0.5, "<= 1/2 the best peer")
FIGURES = [
    *_wrk_figures("gpi32", "GetPositionInfo, 32 connections",
                  {"rps": Goal("ratio", 3.0, ">= 3x the best peer"), "p99": HALF}),
    *_wrk_figures("gpi1", "GetPositionInfo, 1 connection", {}),
    *_wrk_figures("gti32", "GetTransportInfo, 32 connections", {"p99": HALF}),
    *_wrk_figures("gti1", "GetTransportInfo, 1 connection", {"p99": HALF}),
    Figure("idle_wakeups", "idle wakeups (voluntary context switches)", "/s", "lower", 2,
           Goal("value", 0.5, "<= 0.5 /s")),
    Figure("idle_cpu", "idle CPU time", "ms/s", "lower", 3),
    Figure("idle_threads", "threads at idle", "", "lower", 0, Goal("value", 8, "<= 8")),
    Figure("idle_rss", "idle RSS", "MiB", "lower", 1,
           Goal("peer", 1.0, "below gmediarender's", "gmediarender", strict=True)),
    Figure("idle_pss", "idle PSS", "MiB", "lower", 1),
    Figure("launch", "launch -> description answers 200", "ms", "lower", 1,
           Goal("peer", 0.5, "<= 1/2 gmediarender's", "gmediarender")),
    Figure("sigterm", "SIGTERM -> exit", "ms", "lower", 1, Goal("peer", 1.0, "below Rygel's", "rygel", strict=True)),
    # A renderer that runs its player as a process of its own ends after it.
    Figure("sigterm_player", "  of it, until its player process had ended", "ms", "lower", 1),
    Figure("first_notify", "SUBSCRIBE -> first NOTIFY", "ms", "lower", 1),
    Figure("reach_1", "one change -> 1 subscriber", "ms", "lower", 1),
    Figure("reach_10", "one change -> all of 10 subscribers", "ms", "lower", 1),
    Figure("reach_100", "one change -> all of 100 subscribers", "ms", "lower", 1),
    Figure("reach_300", "one change -> all of 300 subscribers", "ms", "lower", 1),
    Figure("growth_ratio", "first-to-last arrival, 300 vs 100 subscribers", "x", "lower", 2,
           Goal("value", 4.5, "<= 4.5 (3 is linear)")),
    Figure("mem_per_sub", "memory per subscription (RSS)", "KiB", "lower", 2),
    Figure("dead_live", "live subscriber's delay beside a dead one", "ms", "lower", 1),
    Figure("dead_extra", "  its extra delay over a lone subscriber", "ms", "lower", 1,
           Goal("value", 1000.0, "<= 1 delivery cycle (1 s)")),
    Figure("cast", "SetAVTransportURI + Play -> player playing", "ms", "lower", 1),
    Figure("player_rss", "Tolvex's mpv child at idle, RSS (not in idle RSS)", "MiB", "lower", 1),
    Figure("player_wakeups", "Tolvex's mpv child, idle wakeups", "/s", "lower", 2),
    # Thousands: what is left of the run-to-run spread (about a hundred instructions, libxml2's
    # randomly seeded dictionaries among the causes) stays below the last digit.
    Figure("callgrind", "GetPositionInfo: instructions outside malloc/free (callgrind)", "k", "lower", 0),
    Figure("allocations", "GetPositionInfo: allocations (callgrind)", "", "lower", 0),
    Figure("callgrind_all", "GetPositionInfo: all instructions (callgrind, +-0.2 %)", "k", "lower", 1),
]


def judge(figure, values):
    """(best peer name, best value, ratio Tolvex/best, met) for one figure; None where unknown."""
    peers = {p: v for p, v in values.items() if p != "tolvex" and v is not None}
    best_name = best = ratio = met = None
    if peers:
        pick = max if figure.better == "higher" else min
        best_name = pick(peers, key=peers.get)
        best = peers[best_name]
    tolvex = values.get("tolvex")
    # A best that shows as 0 at the figure's precision makes no ratio worth printing.
    if tolvex is not None and best is not None and round(best, figure.digits) != 0:
        ratio = tolvex / best
    goal = figure.goal
    if goal and tolvex is not None:
        reference = {"value": 1.0, "ratio": best, "peer": values.get(goal.peer)}[goal.kind]
        if reference is not None:
            bound = reference * goal.limit
            if figure.better == "higher":
                met = tolvex > bound if goal.strict else tolvex >= bound
            else:
                met = tolvex < bound if goal.strict else tolvex <= bound
    return best_name, best, ratio, met


def format_value(value, digits):
    if value is None:
        return "n/a"
    if digits == 0:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.{digits}f}"


def build_table(results):
    rows = []
    for figure in FIGURES:
        values = {p: results[p].figures.get(figure.key) if p in results else None for p in PEERS}
        best_name, best, ratio, met = judge(figure, values)
        rows.append({"key": figure.key, "figure": figure.label, "unit": figure.unit, "better": figure.better,
                     "values": values, "best_peer": best_name, "best": best, "ratio": ratio,
                     "goal": figure.goal.text if figure.goal else None, "met": met, "digits": figure.digits})
    return rows


def render_table(rows):
    header = ["figure", "unit", "Tolvex", "gmediarender", "Rygel", "best peer", "Tolvex/best", "goal", "met"]
    lines = []
    for row in rows:
        d = row["digits"]
        best = f"{format_value(row['best'], d)} ({LABELS[row['best_peer']]})" if row["best_peer"] else "n/a"
        met = {True: "yes", False: "NO", None: "n/a"}[row["met"]] if row["goal"] else ""
        lines.append([row["figure"] + (" [higher is better]" if row["better"] == "higher" else ""), row["unit"],
                      *(format_value(row["values"][p], d) for p in PEERS), best,
                      f"{row['ratio']:.2f}" if row["ratio"] is not None else "n/a", row["goal"] or "", met])
    widths = [max(len(str(line[i])) for line in [header, *lines]) for i in range(len(header))]

    def fmt(line):
        cells = []
        for i, cell in enumerate(line):
            cells.append(str(cell).ljust(widths[i]) if i in (0, 1, 7, 8) else str(cell).rjust(widths[i]))
        return "| " + " | ".join(cells) + " |"
    out = [fmt(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out.extend(fmt(line) for line in lines)
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------


def make_tone(directory, seconds=0.8):
    path = os.path.join(directory, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", str(seconds), "sine", "440"],
                   check=True, capture_output=True)
    return path


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    return {"kernel": platform.release(), "cpus": os.cpu_count(), "cpu": model}


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Interrupted(BaseException):
    """A signal that ends the run; like Ctrl+C it passes the handlers that let one renderer fail."""


def _on_signal(signum, _frame):
    raise Interrupted(f"signal {signum}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default=",".join(PEERS),
                        help="comma-separated renderers to measure (tolvex, gmediarender, rygel)")
    parser.add_argument("--quick", action="store_true", help="shorter windows and fewer repeats")
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench", "side_by_side.json"),
                        help="where the JSON goes (default build/bench/side_by_side.json)")
    parser.add_argument("--bin", default=os.environ.get("TOLVEX_BIN", os.path.join(ROOT, "build", "bin")),
                        help="the build's bin directory holding tolvex-cli")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction count")
    parser.add_argument("--callgrind-only", action="store_true",
                        help="only Tolvex's instruction count per request (about a minute)")
    parser.add_argument("--callgrind-out", metavar="DIR",
                        help="keep the measured callgrind profiles there, for callgrind_annotate")
    args = parser.parse_args()
    if args.callgrind_only and args.no_callgrind:
        parser.error("--callgrind-only and --no-callgrind exclude each other")

    wanted = ["tolvex"] if args.callgrind_only else [p.strip() for p in args.only.split(",") if p.strip()]
    unknown = [p for p in wanted if p not in PEERS]
    if unknown:
        parser.error(f"unknown renderer {', '.join(unknown)}; choose from {', '.join(PEERS)}")
    if os.geteuid() != 0:
        parser.error("needs root: it creates network namespaces")
    callgrind = "no" if args.no_callgrind else "only" if args.callgrind_only else "also"
    for tool in ("wrk", "nsenter", "sox") + (() if args.no_callgrind else ("valgrind", "callgrind_control")):
        if not shutil.which(tool):
            parser.error(f"{tool} is missing; run scripts/install-deps --bench")
    bin_dir = os.path.abspath(args.bin)
    plan = Plan.quick() if args.quick else Plan()

    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGHUP, _on_signal)
    # Whatever happens, the run ends: every step has its own time limit, this is the last word.
    signal.signal(signal.SIGALRM, _on_signal)
    signal.alarm(20 * 60)

    started = time.monotonic()
    load_before = load_average()
    results, skipped = {}, {}
    media_dir = tempfile.mkdtemp(prefix="tolvex-bench-media-")
    try:
        media = make_tone(media_dir)
        for name in wanted:
            if not PEER_CLASSES[name].available(bin_dir):
                skipped[name] = "not installed" if name != "tolvex" else f"no tolvex-cli in {bin_dir}"
                say(f"{name}: {skipped[name]}; its column reads n/a")
                continue
            try:
                results[name] = PeerBench(name, plan, bin_dir, media, callgrind, args.callgrind_out).run()
            except Exception as e:  # noqa: BLE001 - one renderer failing leaves the others' figures
                skipped[name] = f"failed: {type(e).__name__}: {e}"
                say(f"{name}: {skipped[name]}")
                traceback.print_exc()
    except (KeyboardInterrupt, Interrupted) as e:
        say(f"stopped ({type(e).__name__} {e}); namespaces and processes are removed")
        return 130
    finally:
        signal.alarm(0)
        shutil.rmtree(media_dir, ignore_errors=True)

    rows = build_table(results)
    table = render_table(rows)
    print(table)
    for name, result in results.items():
        for note in dict.fromkeys(result.notes):
            times = result.notes.count(note)
            print(f"note: {LABELS[name]}: {note}" + (f" ({times} times)" if times > 1 else ""))
    for name, why in skipped.items():
        print(f"note: {LABELS[name]}: {why}")
    elapsed = time.monotonic() - started
    load_after = load_average()
    # Other work on the machine shows in every timed figure (not in the instruction count).
    print(f"run took {elapsed:.0f} s ({'quick' if args.quick else 'full'}); load average before "
          f"{load_before}, after {load_after}; JSON: {args.json}")

    document = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "machine": machine(),
        "plan": plan.__dict__,
        "seconds": elapsed,
        "load_average": {"before": load_before, "after": load_after},
        "figures": [{k: v for k, v in row.items() if k != "digits"} for row in rows],
        "renderers": {name: {"version": r.raw.get("version"), "notes": r.notes,
                             "raw": {k: v for k, v in r.raw.items() if k != "version"}}
                      for name, r in results.items()},
        "skipped": skipped,
        "table": table,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(document, f, indent=2, default=str)
    return 0 if "tolvex" in results else 1


if __name__ == "__main__":
    sys.exit(main())
