#!/usr/bin/env python3
"""Runs one host program against a fleet simulator of its own and passes on the host's verdict.

    run_against_fleet.py [--time-limit S] --fleet FLEET_CMD... --host HOST_CMD...

The fleet command (nimbra-fleet, or `wine nimbra-fleet.exe`) prints its ready line first; every
{lbs} and {ap} in the host command becomes 127.0.0.1:<port> of the fleet's first LBS and AP. The
host's exit status is the result; the fleet is ended afterwards. Every wait is bounded.
"""
import json
import subprocess
import sys
import threading
import time


def split_args(argv):
    limit = 120.0
    fleet, host, current = [], [], None
    i = 0
    while i < len(argv):
        a = argv[i]
        if current is None and a == "--time-limit":
            limit = float(argv[i + 1])
            i += 2
            continue
        if a == "--fleet" and current is None:
            current = fleet
        elif a == "--host" and current is fleet:
            current = host
        elif current is None:
            raise SystemExit("run_against_fleet: unexpected argument " + a)
        else:
            current.append(a)
        i += 1
    if not fleet or not host:
        raise SystemExit(__doc__)
    return limit, fleet, host


def read_ready(fleet, limit):
    """The ready line's ports, read on a helper thread so that a silent fleet cannot hang us."""
    found = {}

    def reader():
        for raw in fleet.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if '"event":"ready"' in line:
                found["ready"] = json.loads(line[line.index("{"):])
                break
        # Keep draining, or a fleet printing its events would block on a full pipe.
        for _ in fleet.stdout:
            pass

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    deadline = time.monotonic() + limit
    while "ready" not in found and time.monotonic() < deadline and fleet.poll() is None:
        time.sleep(0.05)
    return found.get("ready")


def end(process, grace):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=grace)


def main():
    limit, fleet_cmd, host_cmd = split_args(sys.argv[1:])
    fleet = subprocess.Popen(fleet_cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        ready = read_ready(fleet, min(limit, 60.0))
        if not ready or not ready.get("ap"):
            print("run_against_fleet: the fleet simulator did not get ready", file=sys.stderr)
            return 1
        print("fleet ready: " + json.dumps(ready), flush=True)
        lbs = "127.0.0.1:%d" % ready["lbs"][0] if ready.get("lbs") else ""
        ap = "127.0.0.1:%d" % ready["ap"][0]
        cmd = [a.replace("{lbs}", lbs).replace("{ap}", ap) for a in host_cmd]
        try:
            return subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=limit).returncode
        except subprocess.TimeoutExpired:
            print("run_against_fleet: the host did not end within %.0f s" % limit, file=sys.stderr)
            return 1
    finally:
        end(fleet, 15)


if __name__ == "__main__":
    sys.exit(main())
