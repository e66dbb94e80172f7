"""Python module initialization."""

import os
from collections.abc import Mapping
from typing import Any, Literal, Optional, TypedDict, TypeVar, Union, final, overload

# A file path: str, bytes or any os.PathLike (pathlib.Path); read with os.fspath.
StrPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

# A document: any mapping with str keys; bulk takes a list of one kind of them.
_Document = TypeVar("_Document", bound=Mapping[str, Any])

class BulkResult(TypedDict):
    count: int
    took: int

class TotalHits(TypedDict):
    relation: Literal["eq", "gte"]
    value: int

class Token(TypedDict):
    token: str
    start_offset: int
    end_offset: int
    position: int

class SegmentStats(TypedDict):
    segment_id: int
    generation: int
    doc_count: int
    deleted_count: int
    byte_length: int
    block_count: int

class IndexStats(TypedDict):
    generation: int
    segments: list[SegmentStats]
    block_size: int
    total_blocks: int
    free_blocks: int
    buffered_doc_count: int
    mapping: dict[str, Any]

class VerifyReport(TypedDict):
    ok: bool
    problems: list[str]
    generation: int
    fell_back: bool
    roots: int
    segments: int
    documents: int
    deleted_documents: int
    components: int
    terms: int
    postings: int
    columns: int
    sources: int

@final
class Index:
    """A search index stored in one file: created or opened, it receives documents, commits
    them and searches them.

    Example:
        import kesa
        index = kesa.Index.create("data.kesa", {
            "properties": {
                "title": {"type": "text"},
                "tag": {"type": "keyword"},
            }
        })
        index.add({"title": "hello world", "tag": "greeting"})
        results = index.search({"match": {"title": "hello"}})

        # An index without a mapping: give only the path.
        plain = kesa.Index.create("plain.kesa")

        # Reopen the file; the mappings are loaded from disk.
        index = kesa.Index.open("data.kesa")

    Index objects cannot be constructed directly, and may be used only on the thread that
    created them.

    One writer at a time: the first write (add, bulk, update, delete, delete_by_query,
    force_merge) takes an exclusive lock on the file, held until this Index is released. A write
    through another Index on the same file, in this process or another, raises ValueError
    ("I/O error: index is locked by another writer: {path}") and changes nothing. Reading never
    waits for the lock: each search sees the newest whole commit. Every write is saved before it
    returns, and a write that raises leaves the index exactly as before the call.
    """

    @staticmethod
    def create(
        path: StrPath,
        mapping: Optional[Mapping[str, Any]] = None,
        memory_budget: Optional[int] = None,
    ) -> Index:
        """Create a new index file at `path`, which must not exist yet.

        `mapping` may take one of three shapes:
          {"properties": {...}}
          {"mappings": {"properties": {...}}}
          {"settings": {"analysis": {...}}, "mappings": {"properties": {...}}}
        It may be omitted (None) for an index without mapped fields.

        `memory_budget` is the budget in bytes of buffered documents before an automatic flush
        to a new segment, 64 MB (67108864) by default. It is not persisted and applies only to
        the writes made through the returned Index object.

        Raises ValueError ("I/O error: ...") if the path exists, ValueError
        ("invalid mapping: ...", "invalid analysis settings: ...") for an invalid mapping.
        """

    @staticmethod
    def open(path: StrPath, memory_budget: Optional[int] = None) -> Index:
        """Open an existing index file for reading and, from its first write on, for writing
        (see the class: one writer at a time). The mappings and analysis settings are loaded
        from the index file. `memory_budget` (bytes before an automatic flush, 67108864 by default)
        applies only to this Index object.

        Raises ValueError ("I/O error: ..." or "index corrupted: ...") when the file is missing
        or is not a valid index. When the newest commit is damaged (or cut off) and the one
        before it is whole, opens that one and warns (UserWarning naming the path and the
        generation opened): the newest commit is lost.
        """

    def add(self, doc: Mapping[str, Any]) -> None:
        """Add one document (a dict) and auto-commit: the document is searchable as soon as
        the call returns. A document whose string "_id" exists replaces the old one in the same
        commit. Arrays are several values; see the README for how values are read."""

    def bulk(self, docs: list[_Document]) -> BulkResult:
        """Add a list of documents and commit once: all of them, or none when one is invalid
        (the first invalid document stops the call). Each document replaces the live document
        with its string "_id"; of several documents with one _id in the list, the last wins.

        Returns {"count": number of documents, "took": elapsed milliseconds}.
        Raises ValueError if `docs` is not a list ("bulk() requires a list of documents") or
        a document is invalid ("bulk item {position}: {reason}").
        """

    def get(self, id: str) -> Optional[dict[str, Any]]:
        """Return {"_id": id, "_source": document} for the live document with that _id, or
        None."""

    def delete(self, id: str) -> bool:
        """Delete the document with that _id and commit. Returns True if it was found, False
        otherwise."""

    def update(self, id: str, doc: Mapping[str, Any]) -> bool:
        """Shallow-merge `doc` into the stored document with that _id and commit. Returns True
        if the document existed and was updated, False if no document has that _id."""

    def search(self, query: Mapping[str, Any], size: Optional[int] = 10) -> SearchResults:
        """Search the index and return a lazy SearchResults. Source decompression, JSON
        parsing and aggregation serialization happen on first access through dict-style keys
        (results["hits"], results["total_hits"], results["aggregations"]).

        `query` may be a bare query ({"match": {"title": "hello"}}) or a request with "query"
        and "size" keys; `size` is the page size unless the request gives one.

        A request's "aggs" (or "aggregations" when "aggs" is absent) run over every live
        document the query matches, or every document when there is no query, whatever the
        page size, sort or collapse; they are kept as results and become Python objects on the
        first read of results["aggregations"]. A malformed aggregation raises ValueError
        ("invalid query: ..."; an unknown type "unsupported query type: unknown aggregation
        type: ...").

        A request's "knn" member ({"field", "query_vector", "k", "num_candidates"}) finds the k
        live documents whose dense_vector field is nearest to query_vector (cosine; score
        1 / (1 + distance)); more num_candidates (default 2 x k) gives better recall for more
        time. Alone, the neighbours are the hits; next to a "query", both ranked lists are fused
        by reciprocal rank (score: the sum of 1 / (60 + rank) over the lists a document is in).
        "size", "from", "_source" and "fields" apply as to a query's hits. A query_vector of
        another length than the field's dims raises ValueError; a field without vectors finds
        nothing.

        "min_score" drops the documents scoring below it from the hits, the total and the
        aggregations. "post_filter" (a query) keeps only its matches in the hits and the total;
        the aggregations see every match of "query". "highlight" ({"fields": {name: {}} or
        [names], "pre_tags"/"post_tags" (default ["<em>"]/["</em>"]), "fragment_size" (100
        characters), "number_of_fragments" (5; 0 highlights the whole text), "encoder": "html"
        to escape the text) gives each hit a "highlight" key. A request key that no part of the
        search reads (a misspelling such as "sizee") raises ValueError naming it.
        """

    def count(self, query: Mapping[str, Any]) -> int:
        """Return the number of live documents matching the query clause, every one counted."""

    def delete_by_query(self, query: Mapping[str, Any]) -> int:
        """Delete every live document matching the query clause, commit, and return how many
        were deleted."""

    def force_merge(self, max_segments: Optional[int] = 1) -> None:
        """Merge segments until at most `max_segments` remain."""

    def buffered_doc_count(self) -> int:
        """Return the number of documents buffered in memory and not yet written to a
        segment."""

    def stats(self) -> IndexStats:
        """Return the committed segments (id, commit generation, documents, deleted documents,
        bytes, blocks), the file's blocks (block size, total and free), the number of buffered
        documents and the persisted mapping."""

    def verify(self) -> VerifyReport:
        """Read the whole index file and check it: both roots, the directories, every segment
        of the commit in use with each component's checksum, every posting list, column and
        stored source, and the references between them (document counts, deletion sets inside
        their segments, free space apart from live segments). "ok" is True when "problems" is
        empty; what it finds is reported, never raised."""

    def _scoring_statistics(self, query: Mapping[str, Any]) -> dict[str, Any]:
        """The statistics the request scores with on this index (kesa.sharded sums them)."""

    def _search_with_statistics(
        self, query: Mapping[str, Any], statistics: Mapping[str, Any], size: Optional[int] = 10
    ) -> tuple[SearchResults, Optional[bytes]]:
        """search() scoring with `statistics`; the aggregations come back as partials (bytes,
        None without aggregations) for _merge_aggregation_partials."""

    @staticmethod
    def _merge_aggregation_partials(
        query: Mapping[str, Any], partials: list[bytes]
    ) -> dict[str, Any]:
        """The final aggregations of `query` from the partials of several searches."""

    def analyze(
        self, text: str, analyzer: Optional[str] = None, field: Optional[str] = None
    ) -> list[Token]:
        """Return the tokens an analyzer of this index makes of `text`. `field` selects the
        analyzer of a mapped text field; otherwise `analyzer` names a built-in analyzer or one
        of the index's analysis settings ("standard" by default). Raises ValueError
        ("invalid query: unknown analyzer: ...", "... unknown field: ...", "... field ... is
        not analyzed")."""

@final
class SearchResults:
    """Python search results with dict-like access to "hits", "total_hits" and
    "aggregations". Values are converted on first access and cached: reading a key twice
    returns the same object. Created only by Index.search; they keep the index snapshot the
    search ran on, so they stay readable after later writes and after the Index is gone.

    Bound to the thread that created them: use from another thread raises RuntimeError
    ("... is unsendable, but sent to another thread"). Item access takes exclusive use;
    keys(), len(), `in` and repr() take shared use.
    """

    @overload
    def __getitem__(self, key: Literal["hits"]) -> list[SearchHit]: ...
    @overload
    def __getitem__(self, key: Literal["total_hits"]) -> TotalHits: ...
    @overload
    def __getitem__(self, key: Literal["aggregations"]) -> dict[str, Any]: ...
    @overload
    def __getitem__(self, key: str) -> Any:
        """"hits": the list of SearchHit in rank order (the same list object on every access);
        "total_hits": {"relation": "eq" or "gte", "value": count}, "gte" when the count is a
        lower bound; "aggregations": results by name, in ascending byte order of the names
        (KeyError "aggregations" when the request had none). Any other str raises KeyError
        with the key; a non-str key raises TypeError ("argument 'key': ...")."""

    def keys(self) -> list[str]:
        """["hits", "total_hits"], plus "aggregations" when the request had aggregations."""

    def get(self, key: str, default: Any) -> Any:
        """results[key], or `default` on any failure (unknown key, non-str key, conversion
        error). Both arguments are required."""

    def __len__(self) -> int:
        """2, or 3 with aggregations."""

    def __contains__(self, key: str) -> bool:
        """True for "hits" and "total_hits", and for "aggregations" when there are any. A
        non-str operand raises TypeError."""

    def __repr__(self) -> str:
        """SearchResults(total_hits={count}, hits={returned}, aggregations={number})."""

    def _repr_html_(self) -> str:
        """A compact HTML table of the hits (score, _id, a few source fields) for notebooks."""

@final
class SearchHit:
    """A single search hit with lazy field access. "_score" and "_doc_id" are immediate;
    "_source" and "fields" are retrieved on demand through the segment's stored-document
    reader (SegmentStore). Created only by SearchResults; bound to the same thread.

    Keys, in keys() order, with when they are present:
      "_score"        float: the hit's 32-bit score; always
      "_doc_id"       int: the document number inside its segment (not the _id; numbers
                      repeat across segments); always
      "_id"           str: the document's _id (given, or generated when the document had none);
                      always
      "_source"       the stored document filtered by the request's "_source" (false: none,
                      a name or a list of names: only those top-level keys, {"includes": [...],
                      "excludes": [...]}: kept unless excluded; exact names, no wildcards or
                      dotted paths); present unless "_source" is false
      "fields"        {name: column value} for the request's "fields" names that have a value
                      in this document, or None when none has; present when "fields" named any
      "sort"          the hit's sort values; present when the request sorted
      "_explanation"  the score explanation, {"description", "details", "value"} with "value" the
                      query's score for the hit; computed on first read; present when the
                      request had a query
      "inner_hits"    {name: {"hits": {"total": {...}, "hits": [...]}}}: the nested child
                      documents matching each nested query with "inner_hits", best first;
                      present when the hit has a matching child
      "highlight"     {field: [fragments]} for the request's "highlight" fields whose stored
                      text holds a term the query searched for; computed on first access;
                      present when the request asked for highlighting
    A table key that is absent gives None.
    """

    @overload
    def __getitem__(self, key: Literal["_score"]) -> float: ...
    @overload
    def __getitem__(self, key: Literal["_doc_id"]) -> int: ...
    @overload
    def __getitem__(self, key: Literal["_id"]) -> str: ...
    @overload
    def __getitem__(self, key: Literal["_source"]) -> Optional[dict[str, Any]]: ...
    @overload
    def __getitem__(self, key: Literal["fields"]) -> Optional[dict[str, Any]]: ...
    @overload
    def __getitem__(self, key: Literal["sort"]) -> Optional[list[Any]]: ...
    @overload
    def __getitem__(self, key: Literal["highlight"]) -> Optional[dict[str, list[str]]]: ...
    @overload
    def __getitem__(self, key: Literal["inner_hits"]) -> Optional[dict[str, dict[str, Any]]]: ...
    @overload
    def __getitem__(self, key: str) -> Any:
        """The value of one key of the table above, built on first access and cached. A key
        outside the table raises KeyError with the key; a non-str key raises TypeError."""

    def keys(self) -> list[str]:
        """The keys present for this hit, in the order "_score", "_doc_id", "_id", "_source",
        "fields", "sort", "_explanation", "inner_hits", "highlight"."""

    def get(self, key: str, default: Any) -> Any:
        """hit[key], or `default` on any failure. Both arguments are required."""

    def __len__(self) -> int:
        """The number of present keys."""

    def __contains__(self, key: str) -> bool:
        """Whether `key` is present (see keys()). A non-str operand raises TypeError."""

    def __repr__(self) -> str:
        """SearchHit(_score={score}, _doc_id={number}), the score in the shortest form that
        reads back as the same 32-bit value (an integral score has no fractional part)."""

    def _repr_html_(self) -> str:
        """A compact HTML table of this hit's keys and values for notebooks."""

def set_num_threads(num_threads: int) -> None:
    """Configure the number of threads used for parallel search.

    `num_threads` is a non-negative integer: the number of worker threads of the process-wide
    pool that runs per-segment search work (0 means one per available CPU). It can succeed
    only once per process, and only before the pool has been used; any later call raises
    ValueError. If it is never called, the pool starts on first use with one worker per
    available CPU.
    """
