# Build settings of keystead: the default web password (ten lower-case letters, accepted until
# it is changed) and the salt shared with the burrowlink service. Tests see the same values.
# The password is the one line of src/backend/keystead/default-password unless given with -D.
set(KEYSTEAD_PASSWORD_FILE ${CMAKE_CURRENT_LIST_DIR}/default-password)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KEYSTEAD_PASSWORD_FILE})
if(NOT DEFINED KEYSTEAD_DEFAULT_PASSWORD)
  file(STRINGS ${KEYSTEAD_PASSWORD_FILE} KEYSTEAD_DEFAULT_PASSWORD LIMIT_COUNT 1)
endif()
set(BURROWLINK_SALT "5b1f0c9e7a3d48e2b6c4a09f1e7d3b2c8a6f4e0d9c7b5a3e1f2d4c6b8a0e9f7d" CACHE STRING
    "keystead: salt of the burrowlink credentials (64 lower-case hex characters, as burrowlink uses)")
set(KEYSTEAD_DEFAULT_SERVER_HOST "cloud.example.com" CACHE STRING "keystead: placeholder default of server_host")
if(NOT KEYSTEAD_DEFAULT_PASSWORD MATCHES "^[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "KEYSTEAD_DEFAULT_PASSWORD must be ten lower-case letters")
endif()
string(LENGTH "${BURROWLINK_SALT}" _salt_len)
if(NOT _salt_len EQUAL 64 OR NOT BURROWLINK_SALT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "BURROWLINK_SALT must be 64 lower-case hex digits")
endif()
add_compile_definitions(KEYSTEAD_DEFAULT_PASSWORD="${KEYSTEAD_DEFAULT_PASSWORD}" BURROWLINK_SALT="${BURROWLINK_SALT}"
                        KEYSTEAD_DEFAULT_SERVER_HOST="${KEYSTEAD_DEFAULT_SERVER_HOST}")
