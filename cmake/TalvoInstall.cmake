# The installed application folder: the program at its top, a desktop entry
# beside it, and the icons below icons/. A desktop entry needs absolute
# paths, so it is written at install time for the prefix actually used
# (cmake --install BUILD --prefix DIR); DESTDIR staging is honoured.
install(TARGETS talvo RUNTIME DESTINATION .)
install(FILES
  "${CMAKE_SOURCE_DIR}/icons/32x32.png"
  "${CMAKE_SOURCE_DIR}/icons/128x128.png"
  "${CMAKE_SOURCE_DIR}/icons/128x128@2x.png"
  "${CMAKE_SOURCE_DIR}/icons/icon.icns"
  "${CMAKE_SOURCE_DIR}/icons/icon.ico"
  DESTINATION icons)
install(CODE [[
  set(_prefix "${CMAKE_INSTALL_PREFIX}")
  # Exec takes a quoted path when the folder name holds spaces.
  set(_exec "${_prefix}/talvo")
  if(_exec MATCHES " ")
    set(_exec "\"${_exec}\"")
  endif()
  set(_entry "[Desktop Entry]
Type=Application
Name=Talvo
Exec=${_exec}
Icon=${_prefix}/icons/128x128@2x.png
Terminal=false
Categories=Network;
")
  set(_file "$ENV{DESTDIR}${_prefix}/talvo.desktop")
  message(STATUS "Installing: ${_file}")
  file(WRITE "${_file}" "${_entry}")
]])
