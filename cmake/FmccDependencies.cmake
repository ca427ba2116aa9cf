# Locates the system packages the project builds on (Debian 12 names in
# scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(XercesC REQUIRED)
find_package(spdlog REQUIRED)

# -- database --

# -- remote interface --
# omniORB 4 and its IDL compiler: the stubs of the remote rule interface.
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4)
find_program(FMHOST_OMNIIDL omniidl REQUIRED)
