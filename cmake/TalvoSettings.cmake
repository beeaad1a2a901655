# Writes the built-in settings (site origin, updater endpoint and public key)
# into a generated header. Nothing at run time can change them.
if(NOT EXISTS "${TALVO_UPDATER_PUBKEY_FILE}")
  message(FATAL_ERROR "updater public key file not found: ${TALVO_UPDATER_PUBKEY_FILE}")
endif()
file(READ "${TALVO_UPDATER_PUBKEY_FILE}" _pub_hex HEX)
execute_process(COMMAND base64 -w0 "${TALVO_UPDATER_PUBKEY_FILE}"
  OUTPUT_VARIABLE TALVO_UPDATER_PUBKEY_B64 RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0 OR NOT TALVO_UPDATER_PUBKEY_B64 MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "could not encode the updater public key")
endif()
# The origin's text goes into C++ and JavaScript string literals and a quoted
# HTML attribute as it is.
if(TALVO_SITE_ORIGIN MATCHES "[\"\\\\ \t<>'`@?#]")
  message(FATAL_ERROR "TALVO_SITE_ORIGIN may not hold quotes, backslashes, spaces, angle brackets, @, ? or #: ${TALVO_SITE_ORIGIN}")
endif()
if(NOT TALVO_SITE_ORIGIN MATCHES "^https?://[^/:]+(:[0-9]+)?/?$")
  message(FATAL_ERROR "TALVO_SITE_ORIGIN must be scheme://host[:port] without a path: ${TALVO_SITE_ORIGIN}")
endif()
# The built-in origin text, without the trailing "/" a parsed origin has. The
# host and port are spelled here as configured; the site record brings the
# allowed hosts to the URL parser's form (lower case, ASCII form of a
# non-ASCII domain, no default port) when it is made.
string(REGEX REPLACE "/$" "" TALVO_BUILTIN_SITE_ORIGIN "${TALVO_SITE_ORIGIN}")
string(REGEX REPLACE "^https?://([^/:]+).*$" "\\1" TALVO_SITE_HOST "${TALVO_BUILTIN_SITE_ORIGIN}")
string(REGEX REPLACE "^https?://[^/:]+(.*)$" "\\1" TALVO_SITE_PORT_SUFFIX "${TALVO_BUILTIN_SITE_ORIGIN}")
string(TOLOWER "${TALVO_SITE_HOST}" TALVO_SITE_HOST)
# identifier: the host's labels in reverse order, then ".desktop"
string(REPLACE "." ";" _labels "${TALVO_SITE_HOST}")
list(REVERSE _labels)
list(JOIN _labels "." _rev)
set(TALVO_IDENTIFIER "${_rev}.desktop")
set(TALVO_ALLOWED_HOST_1 "${TALVO_SITE_HOST}${TALVO_SITE_PORT_SUFFIX}")
set(TALVO_ALLOWED_HOST_2 "api.${TALVO_SITE_HOST}${TALVO_SITE_PORT_SUFFIX}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in" "${CMAKE_BINARY_DIR}/generated/talvo_settings.hpp" @ONLY)
message(STATUS "Talvo site origin: ${TALVO_BUILTIN_SITE_ORIGIN} (identifier ${TALVO_IDENTIFIER})")
