"""The collector under load, as a picture: for each run, events per second
published and committed, the collector's and PostgreSQL's CPU, and the lag of
each closed batch, against the time of the run.

    /usr/bin/python3 tools/collector_load/chart.py OUT.png LABEL SERIES.csv LAGS.csv [...]

SERIES.csv and LAGS.csv are what tallygate-collector-load writes with --series
and --lags; one column of panels per (LABEL, SERIES, LAGS) triple.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    with open(path, newline="") as f:
        return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]


def rates(rows, key):
    out = []
    for a, b in zip(rows, rows[1:]):
        out.append((b["t_s"], (b[key] - a[key]) / max(b["t_s"] - a["t_s"], 1e-9)))
    return out


def main(argv):
    if len(argv) < 5 or (len(argv) - 2) % 3:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1]
    runs = [argv[i:i + 3] for i in range(2, len(argv), 3)]
    fig, axes = plt.subplots(3, len(runs), figsize=(5 * len(runs), 9), squeeze=False)
    for col, (label, series_path, lags_path) in enumerate(runs):
        series, lags = read(series_path), read(lags_path)
        ax = axes[0][col]
        for key, name in (("published", "published"), ("committed", "committed")):
            pts = rates(series, key)
            ax.plot([p[0] for p in pts], [p[1] for p in pts], label=name)
        ax.set_title(label)
        ax.set_ylabel("events/s")
        ax.legend(loc="upper right", fontsize="small")
        ax = axes[1][col]
        t = [r["t_s"] for r in series]
        ax.plot(t, [r["collector_cpu_pct"] for r in series], label="collector")
        ax.plot(t, [r["pg_cpu_pct"] for r in series], label="PostgreSQL")
        ax.set_ylabel("CPU, % of one core")
        ax.legend(loc="upper right", fontsize="small")
        ax = axes[2][col]
        ax.plot([r["published_s"] for r in lags], [r["lag_ms"] / 1000 for r in lags], ".",
                markersize=3)
        ax.set_ylabel("lag per closed batch, s")
        ax.set_xlabel("s since the start of the run")
        for row in axes:
            row[col].grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
