# Locates the system libraries kesa builds on (installed by scripts/setup.sh) and exposes each
# as an imported target named kesa::<name>. Every lookup runs before any failure is reported, so
# a machine that lacks several development packages learns all of their names in one message.
#
# With KESA_STATIC_DEPS (the Python package build turns it on) the libraries whose distribution
# ships static archives that a shared module can contain (xxHash, LZ4, libstemmer) are linked
# statically: the module then carries only the code it uses, and a wheel bundles fewer shared
# libraries. The others stay shared: mimalloc, CRoaring, simdjson, oneTBB and GEOS ship no static
# archive, RE2's archive uses initial-exec thread-local storage and ICU's has non-PIC
# relocations, neither of which a module loaded with dlopen can hold.
option(KESA_STATIC_DEPS "Link the dependencies that ship static archives statically" OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(KESA_MISSING_DEPENDENCIES "")
# kesa_require(<found?> <what> <Debian package>): records a dependency that was not found.
macro(kesa_require found what package)
  if(NOT ${found})
    list(APPEND KESA_MISSING_DEPENDENCIES "${what} (Debian package ${package})")
  endif()
endmacro()

find_package(simdjson CONFIG QUIET)
kesa_require(simdjson_FOUND "simdjson" libsimdjson-dev)
find_package(TBB CONFIG QUIET)
kesa_require(TBB_FOUND "oneTBB" libtbb-dev)
find_package(mimalloc CONFIG QUIET)
kesa_require(mimalloc_FOUND "mimalloc" libmimalloc-dev)
find_package(roaring CONFIG QUIET)
kesa_require(roaring_FOUND "CRoaring" libroaring-dev)

set(kesa_saved_suffixes "${CMAKE_FIND_LIBRARY_SUFFIXES}")
if(KESA_STATIC_DEPS)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

pkg_check_modules(KESA_XXHASH QUIET IMPORTED_TARGET libxxhash)
kesa_require(KESA_XXHASH_FOUND "xxHash" libxxhash-dev)
pkg_check_modules(KESA_LZ4 QUIET IMPORTED_TARGET liblz4)
kesa_require(KESA_LZ4_FOUND "LZ4" liblz4-dev)

# Analysis: ICU (word boundaries, Unicode properties, case mapping), RE2 (regular expressions)
# and libstemmer (Snowball stemmers).
find_path(KESA_STEMMER_INCLUDE_DIR libstemmer.h)
find_library(KESA_STEMMER_LIBRARY stemmer)
if(NOT KESA_STEMMER_INCLUDE_DIR OR NOT KESA_STEMMER_LIBRARY)
  kesa_require(FALSE "libstemmer" libstemmer-dev)
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES "${kesa_saved_suffixes}")

find_package(ICU QUIET COMPONENTS uc i18n data)
kesa_require(ICU_FOUND "ICU" libicu-dev)
pkg_check_modules(KESA_RE2 QUIET IMPORTED_TARGET re2)
kesa_require(KESA_RE2_FOUND "RE2" libre2-dev)
# Geo: GEOS through its C API (geos_c.h), for the planar predicates of geo_shape queries.
find_package(GEOS 3.10 CONFIG QUIET)
kesa_require(GEOS_FOUND "GEOS 3.10 or later" libgeos-dev)

if(KESA_MISSING_DEPENDENCIES)
  list(JOIN KESA_MISSING_DEPENDENCIES "\n  " kesa_missing_text)
  message(FATAL_ERROR "kesa cannot be built: these development packages are missing:\n"
                      "  ${kesa_missing_text}\n"
                      "On Debian or Ubuntu, scripts/setup.sh installs all of them.")
endif()

add_library(kesa::xxhash ALIAS PkgConfig::KESA_XXHASH)
add_library(kesa::lz4 ALIAS PkgConfig::KESA_LZ4)
if(NOT TARGET kesa::re2)
  add_library(kesa::re2 ALIAS PkgConfig::KESA_RE2)
endif()
if(NOT TARGET kesa::stemmer)
  add_library(kesa::stemmer UNKNOWN IMPORTED)
  set_target_properties(kesa::stemmer PROPERTIES
    IMPORTED_LOCATION "${KESA_STEMMER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KESA_STEMMER_INCLUDE_DIR}")
endif()
