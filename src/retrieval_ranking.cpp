// retrieval_ranking computations.
