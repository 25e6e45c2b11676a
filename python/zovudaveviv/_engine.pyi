"""Multi-core, array-output and evaluation engine of zovudaveviv"""

__all__: list[str]

from typing import Any, Dict, List, Tuple

def kernel_path() -> str: ...
def trec_evaluate(
    run: Any,
    qrels: Any,
    measures: List[Tuple[int, int]],
    keys: List[str],
    relevance_level: int,
    complete: bool,
    run_name: str,
    qrels_name: str,
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]: ...
