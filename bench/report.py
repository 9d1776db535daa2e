"""The tables: a row per figure, a column per subject, and the goal Tervane has in that row with
whether it is met.

A subject's figure in a row is a float, None when the subject has no way to do the workload, or the
Failure of a check; a subject left out of a row's figures was not run there.
"""
import statistics

from harness import MiB, PEERS, Failure


class Goal:
    """What Tervane should reach; met is None when a figure the goal needs is missing."""

    def __init__(self, text, met=None, measured=""):
        self.text, self.met, self.measured = text, met, measured

    def __str__(self):
        if self.met is None:
            return f"{self.text}; no figure"
        return f"{self.text}; {'met' if self.met else '**not met**'}" + (f": {self.measured}" if self.measured else "")


def goal(text, check, *figures):
    """The goal with its verdict, check(*figures) -> (met, what was measured), when every figure is there."""
    if not all(isinstance(f, float) for f in figures):
        return Goal(text)
    return Goal(text, *check(*figures))


def medians(samples, label, key):
    """{subject: the median of one figure over the repetitions of a workload}; a subject whose figure no
    repetition reported (a baseline built from older sources may lack one) is left out."""
    out = {}
    for (where, subject), results in samples.items():
        if where != label:
            continue
        failed = [r for r in results if isinstance(r, Failure)]
        figures = [r[key] for r in results if isinstance(r, dict) and key in r]
        if failed:
            out[subject] = failed[0]
        elif figures:
            out[subject] = statistics.median(figures)
        elif all(r is None for r in results):
            out[subject] = None
    return out


def scaled(values, f):
    """The figures turned into others by f(subject, figure); what is not a figure stays as it is."""
    return {x: f(x, v) if isinstance(v, float) else v for x, v in values.items()}


def cells(subjects, runs, values, fmt, ratio=True):
    """A row's cells for the subjects that run(subject): the figure as fmt(subject, figure) writes it and,
    with ratio, in brackets its ratio to raw's; or why there is none."""
    raw = values.get("raw")
    out = {}
    for x in subjects:
        if not runs(x):
            continue
        v = values.get(x)
        if x not in values:
            out[x] = "not run"
        elif isinstance(v, Failure):
            out[x] = "**check failed**"
        elif v is None:
            out[x] = "no line read"
        else:
            out[x] = fmt(x, v) + (f" ({v / raw:.2f})" if ratio and isinstance(raw, float) and raw > 0 else "")
    return out


def beside(values, subject, other):
    """subject's figure ÷ other's when both have one, else None."""
    a, b = values.get(subject), values.get(other)
    return a / b if isinstance(a, float) and isinstance(b, float) and b > 0 else None


def ahead(values, share):
    """Tervane's rate at least share of raw's and above every peer's."""

    def check(t, raw):
        behind = any(t <= values[p] for p in PEERS if isinstance(values.get(p), float))
        return t >= share * raw and not behind, f"{t / raw:.2f} of raw" + (", behind a peer" if behind else "")

    return goal(f"≥ {share} of raw, ahead of peers", check, values.get("Tervane"), values.get("raw"))


def per_read_of(calls):
    """All the calls ÷ the reads; None when there was no read."""
    reads = calls.get("read", 0)
    return sum(calls.values()) / reads if reads > 0 else None


def by_name(calls):
    """The three most frequent calls, in brackets."""
    top = sorted(((n, c) for c, n in calls.items() if n >= 0.0005), reverse=True)[:3]
    return " (" + ", ".join(f"{c} {n:.3f}" for n, c in top) + ")" if top else ""


def ahead_of_device(per_read):
    """Tervane's calls per read at most raw's + 1, the modern interface's shown beside it."""
    raw, port = per_read.get("raw"), per_read.get("Tervane Port")
    beside_port = f", Tervane Port raw + {port - raw:.2f}" if isinstance(port, float) and isinstance(raw, float) else ""
    return goal("≤ raw + 1 a read", lambda t, r: (t <= r + 1, f"raw + {t - r:.2f}{beside_port}"),
                per_read.get("Tervane"), raw)


def timed_table(bench, samples, calls, window):
    """The table of the timed workloads: samples as Bench.run, calls as Bench.system_calls, window W7's
    figures or why there are none; returns its lines and the verdicts of its goals."""
    s = bench.sizes
    small, large = s.long_lines

    def row_cells(label, values, fmt, ratio=True):
        return cells(bench.subjects, lambda x: bench.runs(x, label), values, fmt, ratio)

    w1 = scaled(medians(samples, "W1", "seconds"), lambda x, v: s.bulk / 1e6 / v)
    w1_cpu = scaled(medians(samples, "W1", "cpu_seconds"), lambda x, v: v / s.bulk * 1e9)
    w2 = scaled(medians(samples, "W2", "seconds"), lambda x, v: s.bulk / 1e6 / v)
    w3 = scaled(medians(samples, "W3", "seconds"),
                lambda x, v: (s.pyserial_lines if x == "pyserial" else s.lines) / v)
    w4, w4_p99 = medians(samples, "W4", "median_us"), medians(samples, "W4", "p99_us")
    traced, paced = calls.get("W5", {}), calls.get("W5 paced", {})
    w5 = {x: float(sum(v.values())) if isinstance(v, dict) else v for x, v in traced.items()}
    # A reader ahead of the device: the calls of one read, all calls ÷ the reads.
    per_read = {x: per_read_of(v) if isinstance(v, dict) else v for x, v in paced.items()}
    w6a, w6b = medians(samples, "W6a", "seconds"), medians(samples, "W6b", "seconds")
    growth = {x: w6b[x] / w6a[x] for x in bench.subjects
              if x != "pyserial" and isinstance(w6a.get(x), float) and isinstance(w6b.get(x), float)}

    def top_calls(x, total):
        return f"{total:.3f}" + by_name(traced[x])

    def read_calls(x, v):
        return f"{v:.2f} a read; {sum(paced[x].values()):.3f} a line" + by_name(paced[x])

    rate = lambda x, v: f"{v:,.0f}"
    seconds = lambda x, v: f"{v:.3f}"
    w6a_cells, w6b_cells = row_cells("W6a", w6a, seconds), row_cells("W6b", w6b, seconds)
    # pyserial reads a byte at a time: it has a smaller long line, and no larger one.
    if isinstance(w6a.get("pyserial"), float) and s.pyserial_long != small:
        w6a_cells["pyserial"] = f"{w6a['pyserial']:.3f} for {s.pyserial_long / MiB:g} MiB"
    if "pyserial" in w6b_cells:
        w6b_cells["pyserial"] = "not run (one byte per read)"
    chunk, port = "Tervane ReadChunk", "Tervane Port"
    # The modern interface beside TBlockSerial's reads of the same workload, in the same repetitions.
    port_w1 = [beside(w1, port, chunk), beside(w1_cpu, port, chunk)]
    port_w3 = beside(w3, port, "Tervane")
    rows = [
        (f"W1 bulk receive, {s.bulk / MiB:g} MiB, MB/s", row_cells("W1", w1, rate), ahead(w1, 0.9)),
        ("W1 the same: CPU per byte received (user and system), ns", row_cells("W1", w1_cpu, lambda x, v: f"{v:.2f}"),
         goal("ReadChunk: CPU/byte ≤ 1.2 × raw, MB/s ≥ 0.9 of raw",
              lambda c, t, c_raw, t_raw: (c <= 1.2 * c_raw and t >= 0.9 * t_raw,
                                          f"{c / c_raw:.2f} ×, {t / t_raw:.2f} of raw"),
              w1_cpu.get(chunk), w1.get(chunk), w1_cpu.get("raw"), w1.get("raw"))),
        ("W1 Tervane Port's `read_some` ÷ Tervane ReadChunk: MB/s, CPU per byte",
         {port: ", ".join(f"{r:.2f}" for r in port_w1)} if None not in port_w1 else {}, None),
        (f"W2 bulk send, {s.bulk / MiB:g} MiB, MB/s", row_cells("W2", w2, rate), ahead(w2, 0.9)),
        (f"W3 line receive, {s.lines:,} lines, lines/s", row_cells("W3", w3, rate), ahead(w3, 0.7)),
        ("W3 Tervane Port's `read_line` ÷ Tervane's `ReadLine`: lines/s",
         {port: f"{port_w3:.2f}"} if port_w3 is not None else {}, None),
        (f"W4 round trip, {s.round_trips:,} × 16 bytes, median / p99 µs",
         row_cells("W4", w4, lambda x, v: f"{v:.1f} / {w4_p99[x]:.1f}"),
         goal("median ≤ 1.2 × raw", lambda t, r: (t <= 1.2 * r, f"{t / r:.2f}"), w4.get("Tervane"), w4.get("raw"))),
        ("W5 system calls per line of W3 (strace -c, less an empty run)", row_cells("W5", w5, top_calls, ratio=False),
         goal("well under 1", lambda t: (t < 0.1, f"{t:.3f}"), w5.get("Tervane"))),
        (f"W5 paced: system calls per read, {s.paced_lines:,} lines, one a write 0.5 ms apart (strace -c, less "
         "an empty run)", row_cells("W5", per_read, read_calls, ratio=False), ahead_of_device(per_read)),
        (f"W6 one line of {small / MiB:g} MiB in 64-byte writes, s", w6a_cells, None),
        (f"W6 one line of {large / MiB:g} MiB in 64-byte writes, s", w6b_cells, None),
        ("W6 growth: time of the larger line ÷ time of the smaller (4 × the bytes)",
         {x: f"{g:.2f}" for x, g in growth.items()},
         goal("≤ 4.5, and the larger ≤ 1.5 × raw",
              lambda g, b, r: (g <= 4.5 and b <= 1.5 * r, f"{g:.2f}, {b / r:.2f} × raw"),
              growth.get("Tervane"), w6b.get("Tervane"), w6b.get("raw"))),
    ] + window_rows(s, window)
    if bench.network:
        # Only W3 and W4 go over the network: no rows for the rest.
        rows = [r for r in rows if r[0][:2] in bench.workloads]
    lines, verdicts = table("Workload", bench.subjects, rows)
    if bench.network and s.pyserial_lines != s.lines:
        lines.append(f"\npyserial reads {s.pyserial_lines:,} lines in W3: its readline asks for one byte at a time.")
    elif s.pyserial_lines != s.lines:
        lines.append(f"\npyserial reads {s.pyserial_lines:,} lines in W3, {s.pyserial_traced(s.strace_lines):,} in W5 "
                     f"and {s.pyserial_traced(s.paced_lines):,} in W5 paced, and one line of "
                     f"{s.pyserial_long / MiB:g} MiB in W6: its readline asks the system for one byte at a "
                     "time. libserialport has no line read; in W4 it reads the 16-byte echo by count.")
    return lines, verdicts


def window_rows(s, window):
    """W7's rows, in Tervane's column alone: the terminal's figures, or the reason why there are none."""
    if not isinstance(window, dict):
        return [("W7 terminal under Xvfb", {"Tervane": f"not run: {window}"}, None)]
    f = window
    rows = [
        (f"W7 terminal under Xvfb, idle {s.window_seconds} s, % of one core", f"{f['idle']:.3f} %",
         Goal("< 0.5 %", f["idle"] < 0.5)),
        ("W7 port open, peer sends 50 lines/s, % of one core", f"{f['busy']:.3f} %", None),
    ]
    if "lag_p99" in f:
        rows += [
            (f"W7 peer sends 1,000 lines/s for {s.window_seconds} s: write to log entry, median / p99 ms",
             f"{f['lag_median']:.0f} / {f['lag_p99']:.0f}", Goal("p99 < 250 ms, nothing lost", f["lag_p99"] < 250)),
            ("W7 the same: % of one core; resident memory at the start / the end, MB",
             f"{f['fast_cpu']:.1f} %; {f['rss_start']:.1f} / {f['rss_end']:.1f}", None),
        ]
    rows += [
        ("W7 longest unanswered AT-SPI query (every 50 ms), peer streams 200 KB/s without line ends, ms",
         f"{f['streaming_ms']:.0f}", Goal("< 250 ms", f["streaming_ms"] < 250)),
        (f"W7 longest unanswered AT-SPI query, one line of {s.long_window_line / MiB:g} MiB sent and shown, ms",
         f"{f['long_line_ms']:.0f}", Goal("< 250 ms", f["long_line_ms"] < 250)),
    ]
    return [(title, {"Tervane": text}, g) for title, text, g in rows]


def instructions_table(bench, counts):
    """The table of instruction counts (counts as Bench.instructions); returns its lines and the
    verdicts of its goals."""
    s = bench.sizes
    w1, w3 = ({x: v for (where, x), v in counts.items() if where == label} for label in ("W1", "W3"))

    def row_cells(label, values, fmt):
        return cells(bench.subjects, lambda x: x in values or bench.counted(x, label), values,
                     lambda x, v: fmt.format(v))

    port = "Tervane Port"

    def within(values, other, read):
        """The modern interface beside TBlockSerial's read of the same workload: its count ÷ read's, and
        the bound it keeps to, 3 % over at most; reported, not failed, when over."""
        r = beside(values, port, other)
        return ({port: f"{r:.3f}"} if r is not None else {},
                goal(f"≤ 1.03 × {read}", lambda v, o: (v <= 1.03 * o, f"{v / o:.3f} ×"),
                     values.get(port), values.get(other)))

    rows = [
        (f"W1 instructions per byte of the bulk read, {s.counted_bulk / MiB:g} MiB", row_cells("W1", w1, "{:.3f}"),
         goal("ReadChunk ≤ raw + 0.1", lambda v, r: (v <= r + 0.1, f"raw + {v - r:.3f}"),
              w1.get("Tervane ReadChunk"), w1.get("raw"))),
        ("W1 Tervane Port's `read_some` ÷ Tervane ReadChunk", *within(w1, "Tervane ReadChunk", "`ReadChunk`")),
        (f"W3 instructions per line of the line read, {s.counted_lines:,} lines", row_cells("W3", w3, "{:,.0f}"),
         goal("≤ 2 × raw", lambda v, r: (v <= 2 * r, f"{v / r:.2f} × raw"), w3.get("Tervane"), w3.get("raw"))),
        ("W3 Tervane Port's `read_line` ÷ Tervane's `ReadLine`", *within(w3, "Tervane", "`ReadLine`")),
    ]
    return table("Callgrind, the read call alone", bench.subjects, rows)


def table(corner, subjects, rows):
    """The markdown lines of rows (title, {subject: cell}, goal or None) and the verdicts of the goals."""
    header = [corner] + subjects + ["Goal for Tervane"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for title, row_cells, row_goal in rows:
        cells_text = [row_cells.get(x, "—") for x in subjects]
        lines.append("| " + " | ".join([title] + cells_text + [str(row_goal or "")]) + " |")
    verdicts = [g.met for _, _, g in rows if g is not None and g.met is not None]
    return lines, verdicts
