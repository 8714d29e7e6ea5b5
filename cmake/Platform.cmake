# The platform origin is a build setting, never an option or an environment variable.
# The development preset names a reserved test host and trusts a CA generated into the build tree.
set(SAROVEL_PLATFORM_ORIGIN "" CACHE STRING "https:// origin of the platform (host only, no port or path)")
set(SAROVEL_PLATFORM_CA_FILE "" CACHE FILEPATH "PEM bundle of the certificates trusted for the platform origin")
option(SAROVEL_DEV_PLATFORM "Use the local test platform (reserved test host, CA generated in the build tree)" OFF)

# The reserved test host of the development platform; tests and the demo reach it through a local
# CONNECT proxy, so nothing ever leaves this machine.
set(SAROVEL_DEV_PLATFORM_HOST "platform.sarovel.test")
set(SAROVEL_DEV_PLATFORM_DIR "${PROJECT_BINARY_DIR}/dev-platform")
set(SAROVEL_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt")

# sarovel_dev_platform_files(DIR HOST): a test CA and a server certificate for HOST signed by it, made
# once per build tree with the openssl command line. The files are:
#   ca.pem, ca.key          the test CA (trusted by the development build)
#   server.pem, server.key  the key server's certificate (subjectAltName DNS:HOST) and key
#   signing.key             the P-256 key whose public half the key server publishes
function(sarovel_dev_platform_files dir host)
  find_program(SAROVEL_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY "${dir}")
  if(EXISTS "${dir}/ca.pem" AND EXISTS "${dir}/server.pem" AND EXISTS "${dir}/signing.key")
    return()
  endif()
  file(WRITE "${dir}/openssl.cnf" "\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = ${host}
[ca_dn]
CN = Sarovel Test Platform CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:${host}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
  set(ec "-algorithm EC -pkeyopt ec_paramgen_curve:P-256")
  set(steps
    "genpkey ${ec} -out ca.key"
    "req -x509 -new -config openssl.cnf -subj /CN=Sarovel\\ Test\\ Platform\\ CA -extensions v3_ca -key ca.key -days 3650 -sha256 -out ca.pem"
    "genpkey ${ec} -out server.key"
    "req -new -config openssl.cnf -key server.key -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -CAserial ca.srl -days 825 -sha256 -extfile openssl.cnf -extensions v3_server -out server.pem"
    "genpkey ${ec} -out signing.key")
  foreach(step IN LISTS steps)
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND "${SAROVEL_OPENSSL}" ${args} WORKING_DIRECTORY "${dir}"
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Could not make the development platform certificates (openssl ${step}): ${error}")
    endif()
  endforeach()
endfunction()

if(SAROVEL_DEV_PLATFORM)
  set(platform_origin "https://${SAROVEL_DEV_PLATFORM_HOST}")
  if(SAROVEL_PLATFORM_ORIGIN AND NOT SAROVEL_PLATFORM_ORIGIN STREQUAL platform_origin)
    message(FATAL_ERROR "SAROVEL_DEV_PLATFORM uses ${platform_origin}; turn it OFF to name another origin")
  endif()
  if(SAROVEL_PLATFORM_CA_FILE)
    message(FATAL_ERROR "SAROVEL_DEV_PLATFORM trusts its own generated CA; turn it OFF to name a CA file")
  endif()
  sarovel_dev_platform_files("${SAROVEL_DEV_PLATFORM_DIR}" "${SAROVEL_DEV_PLATFORM_HOST}")
  set(platform_ca_file "${SAROVEL_DEV_PLATFORM_DIR}/ca.pem")
else()
  if(NOT SAROVEL_PLATFORM_ORIGIN)
    message(FATAL_ERROR "A build without SAROVEL_DEV_PLATFORM must name its platform: "
                        "-DSAROVEL_PLATFORM_ORIGIN=https://<host>")
  endif()
  set(platform_origin "${SAROVEL_PLATFORM_ORIGIN}")
  set(platform_ca_file "${SAROVEL_PLATFORM_CA_FILE}")
  if(NOT platform_ca_file)
    set(platform_ca_file "${SAROVEL_SYSTEM_CA_BUNDLE}")
  endif()
endif()

# "https://" and a lower-case DNS host name: no port, path, query, user or trailing dot.
set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(NOT platform_origin MATCHES "^https://${label}(\\.${label})*$")
  message(FATAL_ERROR "SAROVEL_PLATFORM_ORIGIN must be https:// and a lower-case host name, "
                      "without port or path: '${platform_origin}'")
endif()
string(REGEX REPLACE "^https://" "" platform_host "${platform_origin}")

if(NOT EXISTS "${platform_ca_file}")
  message(FATAL_ERROR "The platform's trusted certificates are missing: ${platform_ca_file}")
endif()
file(READ "${platform_ca_file}" platform_ca_pem)
if(NOT platform_ca_pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "No PEM certificate in ${platform_ca_file}")
endif()
if(platform_ca_pem MATCHES "\\)sarovel_pem\"")
  message(FATAL_ERROR "${platform_ca_file} cannot be embedded as it stands")
endif()
# Edits to the bundle reach the program at the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${platform_ca_file}")

# The settings reach the code as one generated header, "platform_origin.hpp".
set(SAROVEL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${SAROVEL_GENERATED_DIR}/platform_origin.hpp" @ONLY CONTENT [=[
#pragma once

// Generated by CMake from the platform build settings (cmake/Platform.cmake). Do not edit.

#include <string_view>

namespace sarovel {

// The platform's HTTPS origin: the key set is fetched below it, and instances name it as their issuer.
inline constexpr std::string_view PLATFORM_ORIGIN = "@platform_origin@";
inline constexpr std::string_view PLATFORM_HOST = "@platform_host@";

// The certificates trusted for the platform origin, embedded at build time (PEM).
inline constexpr std::string_view PLATFORM_CA_PEM = R"sarovel_pem(@platform_ca_pem@)sarovel_pem";

}  // namespace sarovel
]=])

add_library(sarovel_platform_settings INTERFACE)
target_include_directories(sarovel_platform_settings INTERFACE "${SAROVEL_GENERATED_DIR}")
