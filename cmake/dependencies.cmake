# Locates the system libraries kesa builds on (installed by scripts/setup.sh) and exposes each
# as an imported target named kesa::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(simdjson REQUIRED CONFIG)
find_package(TBB REQUIRED CONFIG)
find_package(mimalloc REQUIRED CONFIG)

pkg_check_modules(KESA_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
add_library(kesa::xxhash ALIAS PkgConfig::KESA_XXHASH)
