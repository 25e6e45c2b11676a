"""Benchmark of zovudaveviv.search against faiss-cpu and numpy, run by
``python benchmarks/run.py --search [--n N] [--nq NQ] [--d D]``.

Each case alternates ours and its peer in one process, on the same data,
every call writing fresh outputs, and reports the median time with the
spread (min-max) of the runs, queries per second, bytes of corpus read per
second (the corpus bytes times the passes each call makes over it: one per
block of 256 queries for ours, counted once for the peers) against the
bandwidth a numpy copy of the corpus reaches in the same run, and the peak
memory a call adds (VmHWM after resetting it, Linux; the largest of the
runs).  Cases:

* float32 cosine, all threads: ours (threads=-1) against faiss IndexFlatIP
  on its default threads (rows normalised first, as cosine needs) and numpy
  (Q @ X.T by blocks of corpus rows, then argpartition) on its default
  threads;
* float32, one thread, on fewer queries: ours (threads=1) against faiss on
  one thread;
* int8 corpus: ours on the QuantizedArray, exactly and in two passes
  (integer dot products, then ``rerank`` candidates per query scored
  exactly), against our float32 search and faiss
  IndexScalarQuantizer(QT_8bit) on the same threads, alternated in one
  round, with the recall@10 of each against the exact float32 result (for
  the integer dots alone, before re-scoring, too);
* a prepared index (``zv.SearchIndex``), the corpus made ready once as
  retrieval uses it: the build (ours on all threads and on one, against
  faiss IndexFlatIP.add of the rows already normalised), then the search
  with the index built outside the clock, ours against faiss on all threads
  and on one; ours is checked to give the bits of ``zv.search``, and the
  ids found are compared with faiss's (the share equal, and the largest
  score difference).  ``--search-index-only`` runs these rows alone.
"""

import os
import statistics
import time


def _rss_reset():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _alternate(cases, repeats):
    """Median, spread and peak added memory of each case, the cases
    alternated run by run; a case given its own count of runs (name,
    function, runs) takes part in the first rounds only."""
    times = {case[0]: [] for case in cases}
    peaks = {case[0]: None for case in cases}
    for round_ in range(repeats):
        for case in cases:
            name, function = case[0], case[1]
            if len(case) > 2 and round_ >= case[2]:
                continue
            measured = _rss_reset()
            before = _status("VmRSS") if measured else 0
            start = time.perf_counter()
            result = function()
            times[name].append(time.perf_counter() - start)
            if measured:
                peak = _status("VmHWM") - before
                peaks[name] = max(peaks[name] or 0, peak)
            del result
    return {name: (statistics.median(t), min(t), max(t), peaks[name]) for name, t in times.items()}


def _recall(np, found, exact):
    hits = sum(len(set(a.tolist()) & set(b.tolist())) for a, b in zip(found, exact))
    return hits / exact.size


def _print_rows(rows, checks):
    print(
        f"{'case':40} {'median s':>9} {'min':>8} {'max':>8} {'queries/s':>10} "
        f"{'corpus GB/s':>11} {'peak MB':>8}"
    )
    for name, median, low, high, qps, read, peak in rows:
        peak_text = "-" if peak is None else f"{peak / 1e6:.0f}"
        print(
            f"{name:40} {median:9.3f} {low:8.3f} {high:8.3f} {qps:10.0f} "
            f"{read / 1e9:11.1f} {peak_text:>8}"
        )
    for line in checks:
        print(line)


def _index_rows(zv, faiss, corpus, queries, few, k, repeats, unit, exact, report, nq_of):
    """The prepared-index rows: the build, then the search of an index
    built outside the clock, ours and faiss alternated; returns the lines
    that check the outputs."""
    checks = []
    normalised = unit(corpus)

    def faiss_build():
        built = faiss.IndexFlatIP(corpus.shape[1])
        built.add(normalised)
        return built

    cases = [
        ("ours SearchIndex build all threads", lambda: zv.SearchIndex(corpus, threads=-1)),
        ("ours SearchIndex build one thread", lambda: zv.SearchIndex(corpus, threads=1)),
    ]
    if faiss is not None:
        cases.append(("faiss IndexFlatIP add (normalised)", faiss_build))
    for name, _ in cases:
        nq_of[name] = 0
    stats = _alternate(cases, repeats)
    for name, _ in cases:
        report(name, stats[name], 1)

    index = zv.SearchIndex(corpus, threads=-1)
    flat = faiss_build() if faiss is not None else None

    def faiss_search(q, threads):
        def run_faiss():
            faiss.omp_set_num_threads(threads)
            try:
                return flat.search(unit(q), k)
            finally:
                faiss.omp_set_num_threads(os.cpu_count())

        return run_faiss

    for label, q, threads, faiss_threads in (
        ("all threads", queries, -1, os.cpu_count()),
        ("one thread", few, 1, 1),
    ):
        cases = [
            (
                f"ours SearchIndex.search {label}",
                lambda q=q, t=threads: index.search(q, k, threads=t),
            )
        ]
        if faiss is not None:
            cases.append((f"faiss IndexFlatIP.search {label}", faiss_search(q, faiss_threads)))
        for name, _ in cases:
            nq_of[name] = len(q)
        stats = _alternate(cases, repeats)
        blocks = -(-len(q) // 256)
        for name, _ in cases:
            report(name, stats[name], blocks if name.startswith("ours") else 1)
        ours = index.search(q, k, threads=threads)
        want = exact if q is queries else zv.search(q, corpus, k, threads=threads)
        same = (
            ours.ids.tobytes() == want.ids.tobytes()
            and ours.scores.tobytes() == want.scores.tobytes()
        )
        assert same, f"SearchIndex.search {label} differs from zv.search"
        line = f"index {label}: the bits of zv.search: {same}"
        if faiss is not None:
            scores, ids = cases[1][1]()
            equal = float((ids == ours.ids).mean())
            gap = float(abs(scores - ours.scores).max())
            line += f"; ids equal to faiss's {equal:.4f}, largest score difference {gap:.2e}"
        checks.append(line)
    return checks


def run(args):
    import numpy as np

    import zovudaveviv as zv

    try:
        import faiss
    except ImportError:
        faiss = None
    n, nq, d, k = args.n, args.nq, args.d, 10
    repeats = args.repeats
    print(
        f"search: n={n} nq={nq} d={d} k={k}, {os.cpu_count()} CPUs, "
        f"load average {os.getloadavg()[0]:.1f}, default threads {zv.default_threads()}, "
        f"faiss {'absent' if faiss is None else faiss.__version__}, "
        f"kernel {zv._engine.kernel_path()}"
    )
    rng = np.random.default_rng(0)
    corpus = rng.standard_normal((n, d), dtype=np.float32)
    queries = rng.standard_normal((nq, d), dtype=np.float32)
    corpus_bytes = corpus.nbytes

    copy_target = np.empty_like(corpus)
    copy_times = []
    for _ in range(3):
        start = time.perf_counter()
        np.copyto(copy_target, corpus)
        copy_times.append(time.perf_counter() - start)
    del copy_target
    copy_bandwidth = 2 * corpus_bytes / min(copy_times)  # read and write
    print(f"numpy copy of the corpus: {copy_bandwidth / 1e9:.1f} GB/s (read + write)")

    def ours(q, x, threads):
        return lambda: zv.search(q, x, k, metric="cosine", threads=threads)

    def unit(a):
        return a / np.linalg.norm(a, axis=1, keepdims=True)

    def numpy_search(q, x):
        def run_numpy():
            qu, xu = unit(q), unit(x)
            best_s = np.full((len(q), k), -np.inf, np.float32)
            best_i = np.zeros((len(q), k), np.int64)
            step = 16384
            for start in range(0, len(x), step):
                s = qu @ xu[start : start + step].T
                part = np.argpartition(-s, k - 1, axis=1)[:, :k]
                cand_s = np.concatenate([best_s, np.take_along_axis(s, part, 1)], axis=1)
                cand_i = np.concatenate([best_i, part + start], axis=1)
                top = np.argpartition(-cand_s, k - 1, axis=1)[:, :k]
                best_s = np.take_along_axis(cand_s, top, 1)
                best_i = np.take_along_axis(cand_i, top, 1)
            return best_i, best_s

        return run_numpy

    rows = []

    def report(name, stats, passes):
        median, low, high, peak = stats
        read = corpus_bytes * passes / median
        rows.append((name, median, low, high, nq_of[name] / median, read, peak))

    nq_of = {}
    exact = zv.search(queries, corpus, k)
    index_only = getattr(args, "search_index_only", False)
    few = queries[: args.nq_single]
    checks = _index_rows(zv, faiss, corpus, queries, few, k, repeats, unit, exact, report, nq_of)
    if index_only:
        _print_rows(rows, checks)
        by = {r[0]: r[1] for r in rows}
        for what, ours_name, peer in (
            ("build", "ours SearchIndex build one thread", "faiss IndexFlatIP add (normalised)"),
            (
                "search all threads",
                "ours SearchIndex.search all threads",
                "faiss IndexFlatIP.search all threads",
            ),
            (
                "search one thread",
                "ours SearchIndex.search one thread",
                "faiss IndexFlatIP.search one thread",
            ),
        ):
            if ours_name in by and peer in by:
                print(f"ours / faiss, index {what}: {by[ours_name] / by[peer]:.3f}")
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return None
    # float32, all threads
    cases = [("ours float32 all threads", ours(queries, corpus, -1))]
    if faiss is not None:
        faiss.omp_set_num_threads(os.cpu_count())
        index = faiss.IndexFlatIP(d)
        index.add(unit(corpus))
        cases.append(("faiss IndexFlatIP default threads", lambda: index.search(unit(queries), k)))
    cases.append(
        ("numpy blocked Q@X.T default threads", numpy_search(queries, corpus), args.numpy_repeats)
    )
    for case in cases:
        nq_of[case[0]] = nq
    stats = _alternate(cases, repeats)
    blocks = -(-nq // 256)
    for case in cases:
        report(case[0], stats[case[0]], blocks if case[0].startswith("ours") else 1)

    # int8 corpus, all threads: the exact search over the codes, the
    # two-pass search (integer dots, then `rerank` candidates scored
    # exactly) and our float32 search again, alternated with faiss SQ8, so
    # that the int8 / float32 ratio comes from one round of runs.
    rerank = getattr(args, "rerank", 100)
    codes = zv.quantize_array(corpus, threads=-1)
    two_pass = f"ours int8 two-pass rerank={rerank} all threads"
    cases = [
        ("ours int8 all threads", lambda: zv.search(queries, codes, k, threads=-1)),
        (two_pass, lambda: zv.search(queries, codes, k, rerank=rerank, threads=-1)),
        ("ours float32 all threads (again)", ours(queries, corpus, -1)),
    ]
    if faiss is not None:
        sq = faiss.IndexScalarQuantizer(
            d, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT
        )
        normalised = unit(corpus)
        sq.train(normalised)
        sq.add(normalised)
        del normalised
        cases.append(("faiss SQ8 default threads", lambda: sq.search(unit(queries), k)))
    for name, _ in cases:
        nq_of[name] = nq
    stats = _alternate(cases, repeats)
    for name, _ in cases:
        passes = blocks if "float32" in name else blocks / 4
        report(name, stats[name], passes if name.startswith("ours") else 0.25)
    recall_int8 = _recall(np, zv.search(queries, codes, k).ids, exact.ids)
    # Before re-scoring: a list of k candidates is the first pass's own best k.
    recall_first = _recall(np, zv.search(queries, codes, k, rerank=k).ids, exact.ids)
    recall_two = _recall(np, zv.search(queries, codes, k, rerank=rerank).ids, exact.ids)
    recall_sq = (
        _recall(np, sq.search(unit(queries), k)[1], exact.ids) if faiss is not None else None
    )

    # one thread, fewer queries
    cases = [("ours float32 one thread", ours(few, corpus, 1))]
    if faiss is not None:

        def faiss_one():
            faiss.omp_set_num_threads(1)
            try:
                return index.search(unit(few), k)
            finally:
                faiss.omp_set_num_threads(os.cpu_count())

        cases.append(("faiss IndexFlatIP one thread", faiss_one))
    for name, _ in cases:
        nq_of[name] = len(few)
    stats = _alternate(cases, max(1, repeats))
    for name, _ in cases:
        report(name, stats[name], -(-len(few) // 256) if name.startswith("ours") else 1)

    _print_rows(rows, checks)
    by = {r[0]: r[1] for r in rows}

    def ratio(a, b):
        return by[a] / by[b] if a in by and b in by else float("nan")

    print(
        f"ours / faiss, all threads: {ratio('ours float32 all threads', 'faiss IndexFlatIP default threads'):.3f} (target <= 1)"
    )
    print(
        f"ours / numpy, all threads: {ratio('ours float32 all threads', 'numpy blocked Q@X.T default threads'):.3f} (target <= 0.5)"
    )
    print(
        f"ours / faiss, one thread: {ratio('ours float32 one thread', 'faiss IndexFlatIP one thread'):.3f} (target <= 1.3)"
    )
    again = "ours float32 all threads (again)"
    print(
        f"ours int8 two-pass / ours float32: {ratio(two_pass, again):.3f} (target <= 0.5); "
        f"exact over the codes: {ratio('ours int8 all threads', again):.3f}"
    )
    print(
        f"ours int8 two-pass / faiss SQ8: {ratio(two_pass, 'faiss SQ8 default threads'):.3f}; "
        f"exact over the codes: {ratio('ours int8 all threads', 'faiss SQ8 default threads'):.3f} "
        "(target <= 1)"
    )
    print(
        f"recall@10 against exact float32: ours int8 exact {recall_int8:.4f} (the dequantized "
        f"rows), integer dots before re-scoring {recall_first:.4f}, two-pass rerank={rerank} "
        f"{recall_two:.4f}, faiss SQ8 {recall_sq if recall_sq is None else round(recall_sq, 4)}"
    )
    print(
        f"ours / faiss, index search all threads: {ratio('ours SearchIndex.search all threads', 'faiss IndexFlatIP.search all threads'):.3f}; "
        f"one thread: {ratio('ours SearchIndex.search one thread', 'faiss IndexFlatIP.search one thread'):.3f} (target <= 1.3); "
        f"build one thread: {ratio('ours SearchIndex build one thread', 'faiss IndexFlatIP add (normalised)'):.3f}"
    )
    print(f"load average after: {os.getloadavg()[0]:.1f}")
