# Trust anchors of the verification library, as build settings. Included from src/verify/CMakeLists.txt
# after the nembra_verify target exists. Every value is public (keys, signed key lists, a URL prefix);
# an empty setting leaves that anchor unprovisioned, and the checks that need it refuse.

set(NEMBRA_TRUST_PRODUCTION_FILE "" CACHE FILEPATH
  "Built-in production trust document: a file holding one HostTrust (JSON)")
set(NEMBRA_TRUST_STAGING_FILE "" CACHE FILEPATH
  "Built-in staging trust document: a file holding a JSON array of HostTrust")
set(NEMBRA_REVOCATION_ROOT_PRODUCTION_ID "" CACHE STRING "Revocation list root key id (production)")
set(NEMBRA_REVOCATION_ROOT_PRODUCTION_KEY "" CACHE STRING "Revocation list root public key, base64 (production)")
set(NEMBRA_REVOCATION_ROOT_STAGING_ID "" CACHE STRING "Revocation list root key id (staging)")
set(NEMBRA_REVOCATION_ROOT_STAGING_KEY "" CACHE STRING "Revocation list root public key, base64 (staging)")
set(NEMBRA_RUNTIME_ROOT_PRODUCTION_ID "" CACHE STRING "Runtime release-channel root key id (production)")
set(NEMBRA_RUNTIME_ROOT_PRODUCTION_KEY "" CACHE STRING "Runtime release-channel root public key, base64 (production)")
set(NEMBRA_RUNTIME_ROOT_STAGING_ID "" CACHE STRING "Runtime release-channel root key id (staging)")
set(NEMBRA_RUNTIME_ROOT_STAGING_KEY "" CACHE STRING "Runtime release-channel root public key, base64 (staging)")
set(NEMBRA_RELEASE_DOWNLOAD_HOST "github.com" CACHE STRING "Host every desktop download URL must use")
set(NEMBRA_RELEASE_DOWNLOAD_PATH "/nembra/nembra-desktop/releases/download/" CACHE STRING
  "Path prefix (ending with /) every desktop download URL must start with")

# Download URLs are matched by plain prefix, so a path without its final slash would admit sibling folders.
if(NOT NEMBRA_RELEASE_DOWNLOAD_PATH MATCHES "^/(.*/)?$")
  message(FATAL_ERROR "NEMBRA_RELEASE_DOWNLOAD_PATH must begin and end with /")
endif()

# Bytes as a C initialiser list, so any content embeds without quoting concerns.
function(_nembra_bytes out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

function(_nembra_file_bytes out path)
  if(path STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "Trust document ${path} does not exist")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

_nembra_file_bytes(NEMBRA_ANCHOR_PRODUCTION_TRUST "${NEMBRA_TRUST_PRODUCTION_FILE}")
_nembra_file_bytes(NEMBRA_ANCHOR_STAGING_TRUST "${NEMBRA_TRUST_STAGING_FILE}")
foreach(name REVOCATION_ROOT_PRODUCTION_ID REVOCATION_ROOT_PRODUCTION_KEY REVOCATION_ROOT_STAGING_ID
        REVOCATION_ROOT_STAGING_KEY RUNTIME_ROOT_PRODUCTION_ID RUNTIME_ROOT_PRODUCTION_KEY
        RUNTIME_ROOT_STAGING_ID RUNTIME_ROOT_STAGING_KEY RELEASE_DOWNLOAD_HOST RELEASE_DOWNLOAD_PATH)
  _nembra_bytes(NEMBRA_ANCHOR_${name} "${NEMBRA_${name}}")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/trust_anchors.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/trust_anchors_values.cpp @ONLY)
target_sources(nembra_verify PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/trust_anchors_values.cpp)
