# Warnings are errors on the project's own code (not on generated tables).
add_library(talvo_warnings INTERFACE)
target_compile_options(talvo_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports overlaps that cannot happen inside libstdc++'s
# std::string operator+ when optimising at -O3 (GCC bug 105329, fixed in
# GCC 13). Remove this once the toolchain is GCC 13 or newer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvo_warnings INTERFACE -Wno-restrict)
endif()
