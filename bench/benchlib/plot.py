"""The plot of each program's time round by round."""

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as pyplot  # noqa: E402
from matplotlib import ticker  # noqa: E402


def plot_rounds(seconds, names, path):
    """Each program's time round by round, as an SVG whose bytes depend only on the times."""
    pyplot.rcParams["svg.hashsalt"] = "zorvane-bench"
    figure, axes = pyplot.subplots(figsize=(10, 5.5))
    for name in names:
        axes.plot(range(1, len(seconds[name]) + 1), [value * 1000 for value in seconds[name]],
                  marker=".", markersize=3, linewidth=0.6, label=name)
    axes.set_yscale("log")
    axes.yaxis.set_major_formatter(ticker.ScalarFormatter())
    axes.yaxis.set_minor_formatter(ticker.ScalarFormatter())
    axes.set_xlabel("round")
    axes.set_ylabel("time from CreateProcessW to exit, ms (log scale)")
    axes.set_title("Each program's time in each round under Wine")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0))
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)
