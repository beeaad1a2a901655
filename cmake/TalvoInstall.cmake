# The installed layout. Everything of the program's own lives in one
# application folder, <prefix>/lib/talvo, which carries a marker naming the
# program's identifier and version: self-updates swap that folder and only
# that folder, so the prefix may be shared with anything else (/usr/local).
# Outside it, what a desktop expects, all pointing into the folder by paths
# that an update does not change:
#   bin/talvo                                  relative link to the program
#   share/applications/<identifier>.desktop    the launcher entry
#   share/icons/hicolor/<size>/apps/talvo.png  relative links to the icons
# The launcher entry needs absolute paths, so it is written at install time
# for the prefix actually used (cmake --install BUILD --prefix DIR); DESTDIR
# staging is honoured throughout.
set(TALVO_APP_FOLDER "lib/talvo")

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/talvo-app.json"
  CONTENT "{\"identifier\": \"@TALVO_IDENTIFIER@\", \"version\": \"@PROJECT_VERSION@\"}\n" @ONLY)

install(TARGETS talvo RUNTIME DESTINATION ${TALVO_APP_FOLDER})
install(FILES "${CMAKE_BINARY_DIR}/generated/talvo-app.json" DESTINATION ${TALVO_APP_FOLDER})
install(FILES
  "${CMAKE_SOURCE_DIR}/icons/32x32.png"
  "${CMAKE_SOURCE_DIR}/icons/128x128.png"
  "${CMAKE_SOURCE_DIR}/icons/128x128@2x.png"
  "${CMAKE_SOURCE_DIR}/icons/icon.icns"
  "${CMAKE_SOURCE_DIR}/icons/icon.ico"
  DESTINATION ${TALVO_APP_FOLDER}/icons)

install(CODE "set(_talvo_identifier \"${TALVO_IDENTIFIER}\")")
install(CODE [[
  set(_prefix "${CMAKE_INSTALL_PREFIX}")
  set(_root "$ENV{DESTDIR}${_prefix}")
  if(_prefix MATCHES "\n")
    message(FATAL_ERROR "the install prefix holds a line break, which a launcher entry cannot name: ${_prefix}")
  endif()

  file(MAKE_DIRECTORY "${_root}/bin")
  message(STATUS "Installing: ${_root}/bin/talvo")
  file(CREATE_LINK "../lib/talvo/talvo" "${_root}/bin/talvo" SYMBOLIC)

  # The icon files by the size they hold (128x128@2x is 256 pixels wide).
  foreach(_icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
    string(REPLACE ":" ";" _icon "${_icon}")
    list(GET _icon 0 _file)
    list(GET _icon 1 _size)
    set(_dir "${_root}/share/icons/hicolor/${_size}/apps")
    file(MAKE_DIRECTORY "${_dir}")
    message(STATUS "Installing: ${_dir}/talvo.png")
    file(CREATE_LINK "../../../../../lib/talvo/icons/${_file}" "${_dir}/talvo.png" SYMBOLIC)
  endforeach()

  # Exec names the program inside the application folder. A path with a
  # character the launcher would split or expand on is quoted, with ", `, $
  # and \ escaped inside the quotes; then every \ is doubled once more, as a
  # desktop entry's string values require, and % becomes %%.
  set(_exec "${_prefix}/lib/talvo/talvo")
  if(_exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" _exec "${_exec}")
    string(REPLACE "\"" "\\\"" _exec "${_exec}")
    string(REPLACE "`" "\\`" _exec "${_exec}")
    string(REPLACE "$" "\\$" _exec "${_exec}")
    set(_exec "\"${_exec}\"")
  endif()
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "%" "%%" _exec "${_exec}")
  set(_entry "[Desktop Entry]
Type=Application
Name=Talvo
Exec=${_exec}
Icon=talvo
Terminal=false
StartupNotify=true
Categories=Network;
")
  set(_file "${_root}/share/applications/${_talvo_identifier}.desktop")
  message(STATUS "Installing: ${_file}")
  file(WRITE "${_file}" "${_entry}")
]])
