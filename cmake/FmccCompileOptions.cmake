# Warnings as errors in the project's own code when it is built on its own.
# A parent project that adds this one with add_subdirectory keeps its own
# policy: it sees the warnings, and its build does not stop on a warning that
# a newer compiler finds in code it did not write.
option(FMCC_WERROR "Treat warnings in the project's own code as errors"
       ${PROJECT_IS_TOP_LEVEL})

# fmcc_strict(target): the warning flags of the project's own code.
function(fmcc_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(FMCC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(FMCC_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(FMCC_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT FMCC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FMCC_SANITIZE must be empty, address or thread")
endif()
