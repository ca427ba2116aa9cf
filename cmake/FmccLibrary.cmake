# fmcc_library(<name> [INTERNAL]
#              SOURCES <files...> HEADERS <files...>
#              [PUBLIC <targets...>] [PRIVATE <targets...>])
#
# One shared library of the project, <name> (alias fm_correlate_common::<name>).
# HEADERS, under include/, are its public headers: its header file set, which
# it is installed with. It is compiled with hidden visibility, so what leaves
# the library is what those headers mark with the library's export macro;
# nothing declared in src/ does. PUBLIC and PRIVATE are its dependencies, as
# in target_link_libraries.
#
# The sources are compiled once, into the object library <name>_objects:
# settings that only the compilation needs (definitions, options) go on that
# target. With INTERNAL the same objects also make <name>_internal, a static
# library for the white-box tests, which use the classes of src/ (its
# include path comes with it). A program links <name>_internal or <name>, and
# nothing else that links <name>: each holds the library's singletons, and
# two of them in one process would be two sets.
function(fmcc_library name)
  cmake_parse_arguments(L "INTERNAL" "" "SOURCES;HEADERS;PUBLIC;PRIVATE"
                        ${ARGN})
  set(include_dir "${CMAKE_CURRENT_SOURCE_DIR}/include")
  set(src_dir "${CMAKE_CURRENT_SOURCE_DIR}/src")

  add_library(${name}_objects OBJECT ${L_SOURCES})
  target_include_directories(${name}_objects PRIVATE "${include_dir}"
                             "${src_dir}")
  set_target_properties(${name}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  fmcc_strict(${name}_objects)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  add_library(fm_correlate_common::${name} ALIAS ${name})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS "${include_dir}"
                 FILES ${L_HEADERS})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION 0)
  fmcc_install_rpath(${name} "${CMAKE_INSTALL_LIBDIR}")

  set(variants ${name}_objects ${name})
  if(L_INTERNAL)
    # Built when a test that links it is.
    add_library(${name}_internal STATIC EXCLUDE_FROM_ALL
                $<TARGET_OBJECTS:${name}_objects>)
    target_include_directories(${name}_internal PUBLIC "${include_dir}"
                               "${src_dir}")
    list(APPEND variants ${name}_internal)
  endif()
  foreach(target IN LISTS variants)
    # The public headers need C++17; embedders get it with the target.
    target_compile_features(${target} PUBLIC cxx_std_17)
    target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  endforeach()
endfunction()
