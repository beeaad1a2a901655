# The public root certificates that the sign-in's requests trust, built into
# the program from the build machine's CA bundle (never read at run time).
# Sets TALVO_GENERATED_CA_SOURCE.
set(TALVO_CA_BUNDLE_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of public root certificates built into the program")
if(NOT EXISTS "${TALVO_CA_BUNDLE_FILE}")
  message(FATAL_ERROR
    "The public CA bundle ${TALVO_CA_BUNDLE_FILE} is missing; install the "
    "ca-certificates package (or set TALVO_CA_BUNDLE_FILE) so the sign-in's "
    "built-in root certificates can be generated.")
endif()

set(TALVO_GENERATED_CA_SOURCE "${CMAKE_BINARY_DIR}/generated/builtin_roots.cpp")
file(READ "${TALVO_CA_BUNDLE_FILE}" _talvo_ca_hex HEX)
string(LENGTH "${_talvo_ca_hex}" _talvo_ca_hex_len)
if(_talvo_ca_hex_len EQUAL 0)
  message(FATAL_ERROR "The public CA bundle ${TALVO_CA_BUNDLE_FILE} is empty.")
endif()
# One byte per array element: a raw string literal could not hold every
# bundle, and compilers cap the length of one literal.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _talvo_ca_bytes "${_talvo_ca_hex}")
# A line break after each line feed of the bundle keeps the source readable.
string(REPLACE "0x0a," "0x0a,\n" _talvo_ca_bytes "${_talvo_ca_bytes}")
set(_talvo_ca_text "// Generated at configure time from ${TALVO_CA_BUNDLE_FILE}; do not edit.
#include \"net/builtin_roots.hpp\"

namespace talvo::net {
namespace {
constexpr char kRoots[] = {
${_talvo_ca_bytes}
0};
}  // namespace

std::string_view builtin_root_certificates() { return std::string_view(kRoots, sizeof(kRoots) - 1); }

}  // namespace talvo::net
")
# Rewrite only on change, so an unchanged bundle costs no rebuild.
file(CONFIGURE OUTPUT "${TALVO_GENERATED_CA_SOURCE}" CONTENT "${_talvo_ca_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TALVO_CA_BUNDLE_FILE}")
unset(_talvo_ca_hex)
unset(_talvo_ca_bytes)
unset(_talvo_ca_text)
