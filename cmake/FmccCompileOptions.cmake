# fmcc_strict(target): warnings as errors for the project's own code.
function(fmcc_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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
