"""make soak: a receiver in use for ten minutes, with its memory, descriptors and threads printed.

tolvex-cli runs with real mpv in the device namespace of a fresh pair of test namespaces; from
the controller namespace two control points poll GetPositionInfo ten times a second each, a tone
is cast every 30 s, and every minute one subscription is renewed while another is dropped and
replaced (bench/soak_client.py). Every 30 s one line gives tolvex-cli's RSS, open descriptors
and threads (mpv's RSS beside them) and the load's counters. The verdict compares the last
sample with the one a minute in, once the first casts and subscriptions have settled: RSS may
drift by less than 1 MiB. Descriptors and threads are compared while idle, before the load
starts and once it has ended, since each connection in flight holds a descriptor: they must be
the same.

    make soak [SOAK_ARGS="--minutes 2"]
    /usr/bin/python3 bench/soak.py --bin build/bin [--minutes 10] [--every 30]

Needs root (namespaces), mpv and sox. Nothing leaves the namespaces; the load ends by itself and
every process and namespace is gone at the end, also after Ctrl+C or a failure.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from device import Device  # noqa: E402
from mpv_cast import MediaServer, make_tone, mpv_process, runtime_dir  # noqa: E402
from netns import Topology  # noqa: E402

DRIFT_LIMIT_KIB = 1024
BASELINE_SECONDS = 60


def sample(pid):
    """(RSS KiB, open descriptors, threads) of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--every", type=float, default=30, help="seconds between samples")
    args = parser.parse_args()
    os.environ["TOLVEX_BIN"] = os.path.abspath(args.bin)
    seconds = args.minutes * 60

    media_dir = tempfile.mkdtemp(prefix="tolvex-soak-media-")
    run_dir = runtime_dir()
    make_tone(media_dir, 8)
    samples = []
    try:
        with Topology() as net:
            media = MediaServer(net, media_dir)
            device = Device(net, extra_env={"XDG_RUNTIME_DIR": run_dir})
            try:
                port = device.wait_port()
                device.wait_for_line(r'MPVRenderer:.*"name":"volume"', timeout=20)
                client = net.popen_controller(
                    ["/usr/bin/python3", os.path.join(HERE, "soak_client.py"), f"http://{net.device_ip}:{port}/",
                     media.url + "tone.wav", net.controller_ip, str(seconds), str(args.every)],
                    stdout=subprocess.PIPE, text=True)
                idle_before = sample(device.proc.pid)
                reports = []
                reader = threading.Thread(target=lambda: reports.extend(json.loads(l) for l in client.stdout),
                                          daemon=True)
                reader.start()
                started = time.monotonic()
                print(f"soak: {args.minutes:g} min, sample every {args.every:g} s; tolvex-cli pid {device.proc.pid}")
                print(f"{'t/s':>5} {'RSS/MiB':>8} {'fds':>4} {'threads':>7} {'mpv RSS/MiB':>11}  load")
                next_at = started + args.every
                while next_at <= started + seconds:
                    time.sleep(max(0.0, next_at - time.monotonic()))
                    next_at += args.every
                    if device.proc.poll() is not None:
                        raise SystemExit("tolvex-cli ended during the soak:\n" + "\n".join(device.log()[-30:]))
                    rss, fds, threads = sample(device.proc.pid)
                    player = mpv_process(device)
                    mpv_rss = sample(player[0])[0] / 1024 if player else float("nan")
                    at = time.monotonic() - started
                    samples.append((at, rss, fds, threads))
                    load = reports[-1] if reports else {}
                    shown = {k: v for k, v in load.items() if k not in ("at", "done")}
                    print(f"{at:5.0f} {rss / 1024:8.2f} {fds:4d} {threads:7d} {mpv_rss:11.1f}  {json.dumps(shown)}",
                          flush=True)
                client.wait(timeout=60)
                reader.join(timeout=5)
                time.sleep(3)
                idle_after = sample(device.proc.pid)
                _, code = device.terminate()
            finally:
                device.kill()
                media.close()
    finally:
        shutil.rmtree(media_dir, ignore_errors=True)
        shutil.rmtree(run_dir, ignore_errors=True)

    base = next((s for s in samples if s[0] >= BASELINE_SECONDS - 1), samples[0])
    last = samples[-1]
    drift = last[1] - base[1]
    final = reports[-1] if reports else {}
    checks = [
        (drift < DRIFT_LIMIT_KIB, f"RSS {base[1] / 1024:.2f} MiB at {base[0]:.0f} s, {last[1] / 1024:.2f} MiB at "
                                  f"{last[0]:.0f} s: drift {drift / 1024:+.2f} MiB (limit 1 MiB)"),
        (idle_before[1] == idle_after[1], f"descriptors idle {idle_before[1]} before the load, {idle_after[1]} after "
                                          f"(under load {min(s[2] for s in samples)}..{max(s[2] for s in samples)})"),
        (idle_before[2] == idle_after[2], f"threads idle {idle_before[2]} before the load, {idle_after[2]} after "
                                          f"(under load {min(s[3] for s in samples)}..{max(s[3] for s in samples)})"),
        (final.get("poll_failures", 1) == 0 and final.get("cast_failures", 1) == 0 and
         final.get("renewal_failures", 1) == 0 and final.get("replacement_failures", 1) == 0,
         f"load: {final.get('polls', 0)} polls, {final.get('casts', 0)} casts, {final.get('notifies', 0)} NOTIFYs, "
         f"{final.get('renewals', 0)} renewals, {final.get('replacements', 0)} replacements, failures "
         f"{sum(v for k, v in final.items() if k.endswith('failures'))}"),
        (code == 0, f"exit code {code} on SIGTERM"),
    ]
    for ok, text in checks:
        print(("ok    " if ok else "FAIL  ") + text)
    verdict = all(ok for ok, _ in checks)
    print("soak verdict: " + ("PASS" if verdict else "FAIL"))
    sys.exit(0 if verdict else 1)


if __name__ == "__main__":
    main()
