"""kesa: an embedded full-text search engine stored in one index file."""

import sys


def _load_cxx_runtime_globally() -> None:
    # The extension links libmimalloc, whose shared library also exports replacement
    # operator new/delete (and malloc). Libraries loaded together with the extension (oneTBB,
    # libstdc++ itself) would otherwise resolve their operator new/delete to mimalloc's, ahead
    # of libstdc++'s, and mix allocators with other extension modules sharing libstdc++ (numpy).
    # With libstdc++ in the global scope, every library binds the C++ runtime's own operators;
    # the extension's allocations still go to mimalloc through its private operators.
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    try:
        ctypes.CDLL("libstdc++.so.6", mode=ctypes.RTLD_GLOBAL)
    except OSError:
        pass


_load_cxx_runtime_globally()

from kesa._kesa import Index, SearchHit, SearchResults, set_num_threads  # noqa: E402

__all__ = ["Index", "SearchResults", "SearchHit", "set_num_threads"]
