"""Mistakes the stub must catch; `mypy --strict` has to report an error on each line marked
"error" (tests/python/test_typing.py checks that it does). Never executed."""

import kesa

index = kesa.Index.create(7)  # error: a path is str, bytes or path-like
index.add("not a document")  # error: a document is a mapping
index.bulk(({"a": 1},))  # error: bulk takes a list
count: str = index.count({"match_all": {}})  # error: count is an int
index.search({"match_all": {}}, size="10")  # error: size is an int
score: str = index.search({})["hits"][0]["_score"]  # error: a score is a float
relation: int = index.search({})["total_hits"]["relation"]  # error: relation is a str
