# Install layout of the library and its package files.
#
#   <libdir>                                      libfm_correlate_common, libfmcorr_engine, libfmhost, libfmhost_idl
#   <libdir>/fm_correlate_common/plugins          location parser plug-ins
#   <libdir>/cmake/fm_correlate_common            CMake package configuration
#   <libdir>/pkgconfig/fm_correlate_common.pc     pkg-config file
#   <includedir>/{fm_correlate_common,fmcorr_engine,fmhost,fmhost_idl}
#   <datadir>/fm_correlate_common                 message catalogue, schema, IDL
#
# Every path is relative to the install prefix, so that
# `cmake --install <build> --prefix <dir>` gives a working tree anywhere.
include(GNUInstallDirs)

set(FMCC_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/fm_correlate_common")
set(FMCC_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/fm_correlate_common/plugins")
set(FMCC_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/fm_correlate_common")

# The installed data directory as seen from the installed libraries: the host
# finds its data files from where its library was loaded.
file(RELATIVE_PATH FMCC_INSTALL_DATA_DIR_FROM_LIB
     "${CMAKE_INSTALL_FULL_LIBDIR}"
     "${CMAKE_INSTALL_FULL_DATADIR}/fm_correlate_common")

# fmcc_install_rpath(<target> <destination>): the installed <target>, put in
# <destination> (relative to the prefix), finds the project's libraries
# relative to itself, and the outside libraries it was linked with that are
# not in the system directories where they were found.
function(fmcc_install_rpath target destination)
  if(IS_ABSOLUTE "${destination}")
    set(from "${destination}")
  else()
    set(from "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  file(RELATIVE_PATH rel "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${rel}")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${rpath}"
    INSTALL_RPATH_USE_LINK_PATH TRUE)
endfunction()

# fmcc_install_library(<target>): installs a library of the project, shared
# or header-only, with its header file set, into the package's export set.
function(fmcc_install_library target)
  install(TARGETS ${target} EXPORT fm_correlate_commonTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
      COMPONENT Runtime NAMELINK_COMPONENT Development
    FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
      COMPONENT Development)
endfunction()

# fmcc_install_package(): the CMake package configuration and the pkg-config
# file. Called once, after every installed target has been declared.
function(fmcc_install_package)
  include(CMakePackageConfigHelpers)
  install(EXPORT fm_correlate_commonTargets
    NAMESPACE fm_correlate_common::
    DESTINATION "${FMCC_INSTALL_CMAKEDIR}"
    COMPONENT Development)
  configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/fm_correlate_commonConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/fm_correlate_commonConfig.cmake"
    INSTALL_DESTINATION "${FMCC_INSTALL_CMAKEDIR}"
    PATH_VARS FMCC_INSTALL_DATADIR FMCC_INSTALL_PLUGINDIR)
  # The shared libraries keep one soname across 0.x.
  write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/fm_correlate_commonConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
  install(FILES
    "${PROJECT_BINARY_DIR}/fm_correlate_commonConfig.cmake"
    "${PROJECT_BINARY_DIR}/fm_correlate_commonConfigVersion.cmake"
    DESTINATION "${FMCC_INSTALL_CMAKEDIR}"
    COMPONENT Development)

  # The pkg-config file names absolute paths under the prefix the tree is
  # installed to, which is only known at install time: the script fills it
  # in then.
  configure_file("${PROJECT_SOURCE_DIR}/cmake/FmccInstallPkgConfig.cmake.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/FmccInstallPkgConfig.cmake"
                 @ONLY)
  install(SCRIPT "${PROJECT_BINARY_DIR}/pkgconfig/FmccInstallPkgConfig.cmake"
          COMPONENT Development)
endfunction()
