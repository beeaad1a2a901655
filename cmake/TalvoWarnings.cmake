# Warnings on the project's own code (not on generated tables). They stop the
# build only where TALVO_WERROR asks for it: scripts/test does, so that the
# project's own runs stay clean, while a packager's build with other
# compilers or options still completes.
add_library(talvo_warnings INTERFACE)
target_compile_options(talvo_warnings INTERFACE -Wall -Wextra)
if(TALVO_WERROR)
  target_compile_options(talvo_warnings INTERFACE -Werror)
endif()
# GCC 12 reports overlaps that cannot happen inside libstdc++'s
# std::string operator+ when optimising at -O3 (GCC bug 105329, fixed in
# GCC 13). Remove this once the toolchain is GCC 13 or newer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvo_warnings INTERFACE -Wno-restrict)
endif()
