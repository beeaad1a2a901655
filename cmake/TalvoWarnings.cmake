# Warnings are errors on the project's own code (not on generated tables).
add_library(talvo_warnings INTERFACE)
target_compile_options(talvo_warnings INTERFACE -Wall -Wextra -Werror)
