#!/usr/bin/env python3
"""Hostile games through the headless host: every one must end with the host alive, its peak memory
under 1.5 GB and start, every step (the stop's included) and destroy back within 5 s.

Usage: bench/hostile_games.py [BUILD_DIR] [NAME...]   (default build/release; NAME picks games)

Builds nothing: BUILD_DIR must hold tools/make_hostile_games and tools/lumo_headless (with the plug-in
it loads). The games are written into a temporary folder, removed at the end. Each runs alone as
`lumo_headless --game DIR --steps N` (with the options and input the game list gives); its peak
resident memory is the child's ru_maxrss, its start, longest step, stop and destroy the host's own summary.
Prints one row per game and exits 1 when a run died by a signal, hung, passed the memory bound or had its
start, a step, its stop or its destroy over the time bound.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

PEAK_LIMIT_BYTES = 1.5e9
STEP_LIMIT_MS = 5000.0
RUN_LIMIT_S = 300.0  # a run still going after this long has hung


def first_line(text, pattern):
    for line in text.splitlines():
        if re.search(pattern, line):
            return line.strip()
    return ""


def run_game(headless, game, scratch):
    args = [headless, "--game", game["game"], "--steps", str(game["steps"]),
            "--save", os.path.join(scratch, game["name"] + ".save")]
    if "options" in game:
        args += ["--options", game["options"]]
    if "input" in game:
        args += ["--input", game["input"]]
    out_path = os.path.join(scratch, game["name"] + ".out")
    err_path = os.path.join(scratch, game["name"] + ".err")
    started = time.monotonic()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        child = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        hung = False
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() - started > RUN_LIMIT_S:
                hung = True
                child.kill()
                pid, status, usage = os.wait4(child.pid, 0)
                break
            time.sleep(0.05)
    wall = time.monotonic() - started
    with open(out_path, errors="replace") as f:
        stdout = f.read()
    with open(err_path, errors="replace") as f:
        stderr = f.read()
    longest = re.search(r"longest step: ([0-9.]+) ms \(step (\d+)\)", stdout)
    destroy = re.search(r"destroy: ([0-9.]+) ms", stdout)
    stop = re.search(r"  stop: ([0-9.]+) ms", stdout)
    start = re.search(r"  start: ([0-9.]+) ms", stdout)
    error = (first_line(stderr, r"^lumo_headless: (?!.*, game )") or first_line(stderr, r"\[error\]|ERROR")
             or first_line(stderr, r"\[warning\]"))
    return {
        "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0,
        "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
        "hung": hung,
        "peak": usage.ru_maxrss * 1024,
        "longest_ms": float(longest.group(1)) if longest else None,
        "longest_step": int(longest.group(2)) if longest else None,
        "destroy_ms": float(destroy.group(1)) if destroy else None,
        "stop_ms": float(stop.group(1)) if stop else None,
        "start_ms": float(start.group(1)) if start else None,
        "wall": wall,
        "error": error,
    }


def main():
    argv = sys.argv[1:]
    build = argv.pop(0) if argv and os.path.isdir(argv[0]) else "build/release"
    maker = os.path.join(build, "tools", "make_hostile_games")
    headless = os.path.join(build, "tools", "lumo_headless")
    for tool in (maker, headless):
        if not os.access(tool, os.X_OK):
            sys.exit(f"hostile_games: {tool} is not built (cmake --build {build} --target make_hostile_games lumo_headless)")
    with tempfile.TemporaryDirectory(prefix="lumo-hostile-") as scratch:
        games_dir = os.path.join(scratch, "games")
        subprocess.run([maker, games_dir] + argv, check=True)
        with open(os.path.join(games_dir, "games.json")) as f:
            games = json.load(f)
        rows, failed = [], []
        for game in games:
            r = run_game(headless, game, scratch)
            problems = []
            if r["signal"]:
                problems.append(f"killed by {signal.Signals(r['signal']).name}")
            if r["hung"]:
                problems.append(f"still running after {RUN_LIMIT_S:.0f} s")
            if r["peak"] > PEAK_LIMIT_BYTES:
                problems.append("peak memory over 1.5 GB")
            if r["longest_ms"] is not None and r["longest_ms"] > STEP_LIMIT_MS:
                problems.append("a step over 5 s")
            if r["destroy_ms"] is not None and r["destroy_ms"] > STEP_LIMIT_MS:
                problems.append("destroy took over 5 s")
            if r["stop_ms"] is not None and r["stop_ms"] > STEP_LIMIT_MS:
                problems.append("the stop took over 5 s")
            if r["start_ms"] is not None and r["start_ms"] > STEP_LIMIT_MS:
                problems.append("start took over 5 s")
            if problems:
                failed.append((game["name"], problems))
            status = f"signal {r['signal']}" if r["signal"] else ("hung" if r["hung"] else f"exit {r['exit']}")
            longest = "-" if r["longest_ms"] is None else f"{r['longest_ms']:.1f} ms (step {r['longest_step']})"
            destroy = "-" if r["destroy_ms"] is None else f"{r['destroy_ms']:.1f} ms"
            start = "-" if r["start_ms"] is None else f"{r['start_ms']:.1f} ms"
            rows.append((game["name"], status, f"{r['peak'] / 2**20:.0f} MiB", start, longest, destroy, f"{r['wall']:.1f} s",
                         r["error"][:140]))
            print(f"{game['name']}: {status}, peak {rows[-1][2]}, start {start}, longest step {longest}", file=sys.stderr,
                  flush=True)
    head = ("game", "status", "peak RSS", "start", "longest step", "destroy", "wall", "error or first warning")
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(7)]
    for row in [head] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row[:7])) + "  " + row[7])
    for name, problems in failed:
        print(f"FAILED {name}: {', '.join(problems)}")
    if failed:
        sys.exit(1)
    print(f"all {len(rows)} games: host alive, peak under 1.5 GB, start, every step, stop and destroy under 5 s")


if __name__ == "__main__":
    main()
