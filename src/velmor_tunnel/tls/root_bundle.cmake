# The public root CAs the program trusts are compiled in from Debian's bundle, so that the
# relay's and the APIs' certificates are checked the same way on every machine.
set(VELMOR_ROOT_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public root CAs compiled into the program")
if(NOT EXISTS ${VELMOR_ROOT_BUNDLE})
  message(FATAL_ERROR "root CA bundle ${VELMOR_ROOT_BUNDLE} not found (package ca-certificates)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMOR_ROOT_BUNDLE})
file(READ ${VELMOR_ROOT_BUNDLE} velmor_root_pem)
string(FIND "${velmor_root_pem}" ")PEM\"" velmor_bad_delim)
if(NOT velmor_bad_delim EQUAL -1)
  message(FATAL_ERROR "${VELMOR_ROOT_BUNDLE} contains the raw-string delimiter")
endif()
set(velmor_root_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/root_bundle_data.cpp)
file(WRITE ${velmor_root_cpp}.tmp
  "// Generated from ${VELMOR_ROOT_BUNDLE} at configure time.\n"
  "#include \"velmor_tunnel/tls/root_bundle.hpp\"\n\n"
  "namespace velmor_tunnel::tls {\n\n"
  "static constexpr char root_pem[] = R\"PEM(${velmor_root_pem})PEM\";\n\n"
  "std::string_view root_bundle_pem() noexcept { return {root_pem, sizeof root_pem - 1}; }\n\n"
  "}  // namespace velmor_tunnel::tls\n")
# Copying only when it differs keeps the rebuild away on a plain reconfigure.
configure_file(${velmor_root_cpp}.tmp ${velmor_root_cpp} COPYONLY)
target_sources(vt_link PRIVATE ${velmor_root_cpp})
