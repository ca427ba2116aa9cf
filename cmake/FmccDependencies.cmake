# Locates the system packages the project builds on (Debian 12 names in
# scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(XercesC REQUIRED)
find_package(spdlog REQUIRED)

# -- database --

# -- remote interface --
