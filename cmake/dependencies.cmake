# Locates the system libraries kesa builds on (installed by scripts/setup.sh) and exposes each
# as an imported target named kesa::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(simdjson REQUIRED CONFIG)
find_package(TBB REQUIRED CONFIG)
find_package(mimalloc REQUIRED CONFIG)

pkg_check_modules(KESA_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
add_library(kesa::xxhash ALIAS PkgConfig::KESA_XXHASH)

# Analysis: ICU (word boundaries, Unicode properties, case mapping), RE2 (regular expressions)
# and libstemmer (Snowball stemmers).
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(KESA_RE2 REQUIRED IMPORTED_TARGET re2)
if(NOT TARGET kesa::re2)
  add_library(kesa::re2 ALIAS PkgConfig::KESA_RE2)
endif()
find_path(KESA_STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(KESA_STEMMER_LIBRARY stemmer REQUIRED)
if(NOT TARGET kesa::stemmer)
  add_library(kesa::stemmer UNKNOWN IMPORTED)
  set_target_properties(kesa::stemmer PROPERTIES
    IMPORTED_LOCATION "${KESA_STEMMER_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KESA_STEMMER_INCLUDE_DIR}")
endif()

pkg_check_modules(KESA_LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_library(kesa::lz4 ALIAS PkgConfig::KESA_LZ4)

find_package(roaring REQUIRED CONFIG)

# Geo: GEOS through its C API (geos_c.h), for the planar predicates of geo_shape queries.
find_package(GEOS 3.10 REQUIRED CONFIG)
