#!/usr/bin/env python3
"""What held up the slow events of a bench_end_to_end run.

Usage:
  perf sched record -g -k mono -o sched.data -- sleep 10      # during the phase, system-wide
  perf sched timehist -i sched.data --state > timehist.txt
  tail_attribution.py timehist.txt <pid> <trace file> <phase> [threads...]

<pid> is the program's (or the yardstick's) pid as bench_end_to_end prints it, <trace file> the
file named by VELKOR_E2E_TRACE (".yardstick" appended for the yardstick), <phase> one of warm,
200, 1000, burst. The threads are those on the event's way (by default the event, dispatch and
echo app threads, and the yardstick's one thread).

For every event slower than 3 ms, it sums what overlapped the time from its frame's send to its
reply: the time the fake gateway's send was late against its pace, and each time a thread on
the way was runnable but not running (split by what ran on that CPU meanwhile: another process,
the bench's own fakes, another thread of the program, an idle CPU) or asleep in the kernel
uninterruptibly (a file system's lock or a page under writeback). Each slow event is counted
under its largest part; the sums overlap (one stall delays the events queued behind it).
"""
import bisect
import collections
import re
import sys

LINE = re.compile(r'^\s*(\d+\.\d+)\s+\[(\d+)\]\s+(.+?)\[(\d+)(?:/(\d+))?\]\s+([\d.]+)\s+'
                  r'([\d.]+)\s+([\d.]+)\s+(\S+)')
SLOW_S = 0.003


def main():
    timehist, pid, trace, phase = sys.argv[1:5]
    path = tuple(sys.argv[5:]) or ('velkor-events', 'velkor-dispatch', 'velkor-app-ev-e',
                                   'bench_yardstick')
    runs = []  # (start, end, cpu, name, tid, pid, sch delay, state at switch-out)
    for line in open(timehist):
        m = LINE.match(line)
        if not m:
            continue
        t, cpu, name, tid, p, _wait, delay, run, state = m.groups()
        t, run, delay = float(t), float(run) / 1000, float(delay) / 1000
        runs.append((t - run, t, int(cpu), name.strip(), tid, p or tid, delay, state))
    by_cpu = collections.defaultdict(list)
    for r in runs:
        by_cpu[r[2]].append(r)
    for rs in by_cpu.values():
        rs.sort()
    cpu_starts = {c: [r[0] for r in rs] for c, rs in by_cpu.items()}

    def holders(cpu, a, b):
        held = collections.Counter()
        rs = by_cpu[cpu]
        for r in rs[max(0, bisect.bisect_left(cpu_starts[cpu], a) - 50):]:
            if r[0] > b:
                break
            overlap = min(b, r[1]) - max(a, r[0])
            if overlap <= 0:
                continue
            if r[5] == pid:
                key = 'another thread of the program: ' + r[3]
            elif r[3] == '<idle>':
                key = 'an idle CPU'
            elif r[3].startswith('bench_end_to_en'):
                key = "the bench's fakes"
            else:
                key = 'other processes'
            held[key] += overlap
        return held

    by_tid = collections.defaultdict(list)
    for r in sorted((r for r in runs if r[5] == pid and r[3] in path), key=lambda r: r[0]):
        by_tid[r[4]].append(r)
    windows = []  # (from, to, kind, cpu, thread)
    for rs in by_tid.values():
        for prev, r in zip(rs, rs[1:]):
            if r[6] > 0:
                windows.append((r[0] - r[6], r[0], 'runnable', r[2], r[3]))
            if prev[7] == 'D':
                windows.append((prev[1], r[0] - r[6], 'D', r[2], r[3]))
    windows.sort()
    window_starts = [w[0] for w in windows]

    events = []
    for line in open(trace):
        f = line.strip().split(',')
        if f[0] == phase:
            events.append((int(f[3]) / 1e9, int(f[4]) / 1e9, int(f[2]) / 1e9))
    first, last = min(r[0] for r in runs), max(r[1] for r in runs)
    events = [e for e in events if e[0] >= first + 0.05 and e[1] <= last]
    slow = [e for e in events if e[1] - e[0] > SLOW_S]
    largest, summed = collections.Counter(), collections.Counter()
    for sent, answered, due in slow:
        parts = collections.Counter()
        if sent - due > 0.001:
            parts['the fake gateway sent late'] += sent - due
        for w in windows[max(0, bisect.bisect_left(window_starts, sent - 0.3)):]:
            if w[0] > answered:
                break
            a, b = max(sent, w[0]), min(answered, w[1])
            if b <= a:
                continue
            if w[2] == 'D':
                parts['asleep in the file system: ' + w[4]] += b - a
            else:
                for k, v in holders(w[3], a, b).items():
                    parts['runnable, the CPU held by ' + k] += v
        summed.update(parts)
        top = parts.most_common(1)[0][0] if parts else 'nothing recorded'
        largest[re.sub(r'program: .*', 'program', top)] += 1
    print(f'phase {phase}: {len(events)} events, {len(slow)} slower than 3 ms '
          f'({100 * len(slow) / max(1, len(events)):.1f} %)')
    print(' each slow event under its largest part:')
    for k, v in largest.most_common():
        print(f'  {v:6d}  {k}')
    print(' summed over the slow events (ms, overlapping):')
    for k, v in summed.most_common(14):
        print(f'  {v * 1000:10.1f}  {k}')


if __name__ == '__main__':
    main()
