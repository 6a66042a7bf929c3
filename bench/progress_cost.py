"""What watching a run's progress costs: quelt_local.run on 10 million generated rows (the query of
local_engine.py) on duckdb and polars, with a callable receiving the updates and with progress=False.

Both sides run in one process after a warm-up, interleaved (on, off, on, off, …), each measurement the
mean of REPEATS runs, each side keeping its best of ROUNDS; the cost is the ratio of the two best
times. Goal: at most 2 % on each engine."""

import sys
import tempfile
import time
from pathlib import Path

import local_engine

ROUNDS = 7
REPEATS = 10  # runs per measurement: one run lasts a tenth of a second or two, too short to time alone
GOAL = 1.02


def timed(run, progress):
    start = time.perf_counter()
    for _ in range(REPEATS):
        frame = run(progress)
    return (time.perf_counter() - start) / REPEATS, frame


def main():
    from polars.testing import assert_frame_equal

    import quelt_local

    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "bench.duckdb")
        local_engine.make_database(path)
        print(
            f"{local_engine.ROWS:,} sales rows; best of {ROUNDS} means of {REPEATS} runs, with and without "
            "progress interleaved\n"
        )
        print(f"{'engine':<8}{'off (s)':>10}{'on (s)':>10}{'updates':>10}{'on/off':>9}")
        worst = 0.0
        with quelt_local.Catalog(path) as catalog:
            for engine in ("duckdb", "polars"):
                graph = local_engine.graph_builder()

                def run(progress, graph=graph, engine=engine):
                    return quelt_local.run_builder(graph, catalog=catalog, engine=engine, progress=progress)

                updates = []
                reference = run(False)  # the warm-up
                best = {"on": float("inf"), "off": float("inf")}
                for _ in range(ROUNDS):
                    for side, progress in (("on", updates.append), ("off", False)):
                        seconds, frame = timed(run, progress)
                        try:  # sums of floats in parallel: equal up to their last digits
                            assert_frame_equal(frame, reference, check_exact=False, rel_tol=1e-9)
                        except AssertionError:
                            print(f"{engine}: DIFFERENT RESULT with progress {side}")
                            sys.exit(1)
                        best[side] = min(best[side], seconds)
                ratio = best["on"] / best["off"]
                worst = max(worst, ratio)
                count = len(updates) / (ROUNDS * REPEATS)
                print(f"{engine:<8}{best['off']:>10.3f}{best['on']:>10.3f}{count:>10.1f}{ratio:>9.3f}")
    print(f"\nworst on/off {worst:.3f}; goal: at most {GOAL:.2f}")
    sys.exit(0 if worst <= GOAL else 1)


if __name__ == "__main__":
    main()
