#!/usr/bin/env python3
"""Script VM against Lua 5.4 on the same work: an arithmetic loop and mixed script work.

Usage: bench/vm_vs_lua.py [path/to/vm_bench]   (default: build/release/bench/vm_bench)

Both sides run   s = 0; i = 0; while i < N do s = s + i * 3; i = i + 1 end   and the figure compared is
the time one pass of the loop takes. Instructions per second are printed too, for the interpreter's
own tuning, but they do not compare the two: a stack VM spends 15 instructions on a pass that Lua's
register VM does in 5, so its instruction rate flatters it three times.

How instructions are counted:
- Ours: the benchmark BM_VmArithmeticLoop knows its byte code: 15 instructions per iteration
  (push_stack, push_i32, set_l, jz; push_stack, push_stack, push_i8, mul, add, pop_stack; push_stack,
  push_i8, add, pop_stack; jmp) plus 10 for set-up, the final test and the return. Google Benchmark
  reports that count per second as items_per_second. The interpreter runs some of these runs as fused
  steps (engine/script/fusion.h); they still count as the instructions they stand for.
- Lua: one lua5.4 process times the loop with os.clock() and no hook (best of five runs), then runs
  it once more under a count hook: debug.sethook(f, "", 1000) fires every 1000 VM instructions the
  interpreter actually executes, so the count is exact to within 1000 out of 10^8. Lua 5.4 compiles the
  loop to LT, JMP, MULK, MMBINK, ADD, MMBIN, ADDI, MMBINI, JMP (see `luac5.4 -l`); on numbers the
  metamethod fallbacks (MMBIN*) and the exit JMP are skipped, so 5 instructions run per iteration,
  which the hook confirms.
"""
import json
import os
import subprocess
import sys
import tempfile

N = 20_000_000

LUA = r"""
local N = tonumber(arg[1])
local function loop(n)
  local s, i = 0, 0
  while i < n do
    s = s + i * 3
    i = i + 1
  end
  return s
end
-- Timed run, no hook. Best of five.
local best = math.huge
for _ = 1, 5 do
  local t0 = os.clock()
  loop(N)
  local t = os.clock() - t0
  if t < best then best = t end
end
-- Counted run: a count hook every 1000 instructions.
local ticks = 0
debug.sethook(function() ticks = ticks + 1 end, "", 1000)
loop(N)
debug.sethook()
-- The result of the loop the VM bench runs (its kIterations), for the equal-result check.
print(string.format("%.9f %d %d", best, ticks * 1000, loop(tonumber(arg[2]))))
"""


# The mixed work of BM_VmMixedWork (bench/vm_bench.cpp), line for line.
MIXED_LUA = r"""
local N = tonumber(arg[1])
local function f(a, b) return a + b end
local function work(n)
  local t = {}
  for k = 0, 63 do t[k] = k end
  local i, s, str = 0, 0, nil
  local ab = "ab"
  while i < n do
    t[i % 64] = i % 100
    s = f(t[(i * 7) % 64], i % 8) + s
    str = ab .. "cd"
    i = i + 1
  end
  return s
end
local best, result = math.huge, 0
for _ = 1, 5 do
  local t0 = os.clock()
  result = work(N)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f %d", best, result))
"""


def run_lua_script(source, *args):
    """Runs a Lua program with the arguments; returns its printed numbers (seconds first)."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(source)
        path = f.name
    try:
        out = subprocess.run(["lua5.4", path, *map(str, args)], check=True, capture_output=True,
                             text=True).stdout
    finally:
        os.unlink(path)
    seconds, *numbers = out.split()
    return (float(seconds), *map(int, numbers))


def run_lua_mixed(n):
    return run_lua_script(MIXED_LUA, n)


def run_ours_mixed(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_VmMixedWork$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=false"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    best = max(b["items_per_second"] for b in runs)
    return best, int(runs[0]["result"])


VM_ITERATIONS = 1_000_000  # kIterations of bench/vm_bench.cpp


def run_lua():
    """(seconds of the best timed run, instructions counted, result of the VM bench's loop)."""
    return run_lua_script(LUA, N, VM_ITERATIONS)


def run_ours(binary):
    """(instructions per second, the loop's result)."""
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_VmArithmeticLoop$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=false"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return max(b["items_per_second"] for b in runs), int(runs[0]["result"])


def as_i32(value):
    """A Lua integer as the VM's wrapping 32-bit arithmetic gives it."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/vm_bench"
    ours, our_loop_result = run_ours(binary)
    lua_seconds, lua_instructions, lua_loop_result = run_lua()
    if as_i32(lua_loop_result) != our_loop_result:
        print(f"arithmetic loop: results differ (lumo {our_loop_result}, Lua {lua_loop_result} "
              f"= {as_i32(lua_loop_result)} in 32 bits)")
        sys.exit(1)
    lua = lua_instructions / lua_seconds
    ours_ns = 15 / ours * 1e9
    lua_ns = lua_seconds / N * 1e9
    print(f"arithmetic loop, time per pass: {ours_ns / lua_ns:.2f} x Lua's (target <= 2.5): "
          f"lumo {ours_ns:.2f} ns, Lua {lua_ns:.2f} ns; result {our_loop_result} on both (in 32 bits)")
    print(f"  instructions run (not comparable between the two VMs): lumo 15 per pass, "
          f"{ours / 1e6:.1f} M/s; Lua {lua_instructions / N:.2f} per pass ({lua_instructions} counted by the "
          f"hook), {lua / 1e6:.1f} M/s")

    mixed_ours, our_result = run_ours_mixed(binary)
    mixed_n = VM_ITERATIONS
    lua_s, lua_result = run_lua_mixed(mixed_n)
    if lua_result != our_result:
        print(f"mixed work: results differ (lumo {our_result}, Lua {lua_result})")
        sys.exit(1)
    lua_rate = mixed_n / lua_s
    print(f"mixed work: lumo {mixed_ours / 1e6:.2f} M passes/s, Lua {lua_rate / 1e6:.2f} M passes/s, "
          f"result {our_result} on both")
    print(f"mixed work, time per pass: {lua_rate / mixed_ours:.2f} x Lua's (target <= 2)")


if __name__ == "__main__":
    main()
