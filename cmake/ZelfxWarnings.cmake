# The warning set every target of this tree is compiled with. Warnings are
# errors only when ZELFX_WERROR is on (scripts/test.sh and CI turn it on), so
# that a newer compiler's new warning never breaks a user's build.
option(ZELFX_WERROR "Treat compiler warnings as errors" OFF)

function(zelfx_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wformat=2 -Wno-format-nonliteral -Wundef -Wcast-qual -Wnull-dereference)
  if(ZELFX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
