"""Pure-Python binary32 reference of ranking, diversification and the
reranker metrics.

Every operation is rounded to binary32 on its own and every sum runs in the
same order as the native code, so results must match bit for bit.
"""

import math
import struct

from .f32 import add, div, f32, log2f, mul, sqrt, sub


def from_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


BM25_WEIGHT = from_bits(0x3E99999A)
SEMANTIC_WEIGHT = from_bits(0x3ECCCCCD)
RECENCY_WEIGHT = from_bits(0x3E19999A)
DIVERSITY_WEIGHT = from_bits(0x3E19999A)


class Unordered(Exception):
    """Two or more records to sort, one of them with a NaN score."""


def relevance(scores):
    def score(key):
        return scores.get(key, 0.0)

    p1 = mul(score("bm25"), BM25_WEIGHT)
    p2 = mul(score("semantic"), SEMANTIC_WEIGHT)
    s = add(p1, p2)
    p3 = mul(score("recency"), RECENCY_WEIGHT)
    return add(s, p3)


def sort_desc(records):
    if len(records) >= 2 and any(math.isnan(r["relevance_score"]) for r in records):
        raise Unordered
    # sorted() is stable, also with reverse=True.
    records = sorted(records, key=lambda r: r["relevance_score"], reverse=True)
    for i, r in enumerate(records):
        r["rank"] = i + 1
    return records


def similarity(a, b):
    if len(a) != len(b):
        return 0.0
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot = add(dot, mul(x, y))
    for x in a:
        na = add(na, mul(x, x))
    for y in b:
        nb = add(nb, mul(y, y))
    if na == 0.0 or nb == 0.0:
        return 0.0
    c = div(dot, mul(sqrt(na), sqrt(nb)))
    return c if c > 0.0 else 0.0


def penalised(rel, m):
    t = mul(DIVERSITY_WEIGHT, m)
    if rel < 0.0:
        # The penalty always lowers the score, negative ones included.
        return mul(rel, add(1.0, t))
    return mul(rel, sub(1.0, t))


def rank_and_diversify(candidates, top_k):
    """Candidates are (id, scores, embedding) with binary32 values; returns
    the module's list of dicts (embeddings dropped)."""
    ranked = sort_desc(
        [
            {
                "document_id": doc,
                "relevance_score": relevance(scores),
                "rank": 0,
                "diversity_score": 1.0,
                "ranking_factors": dict(scores),
                "embedding": emb,
            }
            for doc, scores, emb in candidates
        ]
    )
    kept = []
    for r in ranked[:top_k]:
        m = 0.0
        if r["embedding"]:
            for other in kept:
                sim = similarity(r["embedding"], other["embedding"])
                m = sim if sim > m else m
        r["relevance_score"] = penalised(r["relevance_score"], m)
        r["diversity_score"] = sub(1.0, m)
        kept.append(r)
    out = sort_desc(kept)
    for r in out:
        del r["embedding"]
    return out


def reranker_metrics(ids, diversity, relevant, k):
    t = min(k, len(ids))
    examined = ids[:t]
    hit = [doc in relevant for doc in examined]
    mrr = 0.0
    for i, h in enumerate(hit):
        if h:
            mrr = div(1.0, f32(i + 1))
            break
    gain = 0.0
    for i, h in enumerate(hit):
        gain = add(gain, div(1.0 if h else 0.0, log2f(f32(i + 2))))
    ideal = 0.0
    for i in range(min(t, len(relevant))):
        ideal = add(ideal, div(1.0, log2f(f32(i + 2))))
    ndcg = 0.0 if ideal == 0.0 else div(gain, ideal)
    h = sum(hit)
    precision = div(f32(h), f32(t)) if t else 0.0
    recall = div(f32(h), f32(max(len(relevant), 1)))
    total = 0.0
    for d in diversity[:t]:
        total = add(total, d)
    mean = div(total, f32(t)) if t else 0.0
    return {
        "mrr": mrr,
        "ndcg": ndcg,
        "precision_at_k": precision,
        "recall_at_k": recall,
        "diversity_score": mean,
    }
