# The warning set every target of this tree is compiled with. Warnings are
# errors only when ZELFX_WERROR is on, so that a newer compiler's new warning
# never breaks a user's build. scripts/test.sh (and so CI) turns it on for
# every tree it configures by exporting ZELFX_WERROR=ON: the environment
# gives the option's default when a tree is first configured.
if(DEFINED ENV{ZELFX_WERROR})
  set(_zelfx_werror_default $ENV{ZELFX_WERROR})
else()
  set(_zelfx_werror_default OFF)
endif()
option(ZELFX_WERROR "Treat compiler warnings as errors" ${_zelfx_werror_default})

function(zelfx_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wformat=2 -Wno-format-nonliteral -Wundef -Wcast-qual -Wnull-dereference)
  if(ZELFX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O3 reports -Wrestrict inside libstdc++ for any literal
    # prepended to a temporary string ("a" + std::string(...)), GCC bug
    # 105651, fixed in g++ 13. It stays a warning there, not an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()
