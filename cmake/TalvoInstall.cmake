# The installed application folder: the program, its .desktop file and icons.
# Placeholder until the install layout lands.
install(TARGETS talvo RUNTIME DESTINATION .)
