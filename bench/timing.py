"""Timing shared by the side-by-side benchmarks."""
import statistics
import time


def median_time(fn, repeat=5):
    """Median wall time of `repeat` calls of fn after one warm-up call."""
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def print_rows(header, rows, peer):
    """Print (operation, tarvik seconds, peer seconds) rows with their ratio."""
    print(header)
    print(f"{'operation':<24}{'tarvik s':>12}{peer + ' s':>12}{'ratio':>8}")
    for name, a, b in rows:
        print(f"{name:<24}{a:>12.4f}{b:>12.4f}{a / b:>8.2f}")
