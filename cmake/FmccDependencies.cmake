# Locates the system packages the project builds on (Debian 12 names in
# scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(XercesC REQUIRED)
find_package(spdlog REQUIRED)

# -- database --
# SOCI ships no CMake package on Debian: find its core and the two backends
# the host links directly (no run-time backend loading), and libpq/SQLite.
find_path(SOCI_INCLUDE_DIR soci/soci.h PATH_SUFFIXES include REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIBRARY soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL_LIBRARY soci_postgresql REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(SQLite3 REQUIRED)
if(NOT TARGET fmcc::soci)
  add_library(fmcc::soci INTERFACE IMPORTED)
  target_include_directories(fmcc::soci INTERFACE ${SOCI_INCLUDE_DIR})
  target_link_libraries(fmcc::soci INTERFACE
    ${SOCI_SQLITE3_LIBRARY} ${SOCI_POSTGRESQL_LIBRARY} ${SOCI_CORE_LIBRARY}
    PostgreSQL::PostgreSQL SQLite::SQLite3)
endif()

# -- remote interface --
# omniORB 4 and its IDL compiler: the stubs of the remote rule interface.
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4)
find_program(FMHOST_OMNIIDL omniidl REQUIRED)

# -- cluster intake --
# The NATS C client with JetStream (Debian: libnats-dev, 3.4); fmcorr feed
# publishes through it. Its pkg-config file names the library only.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
