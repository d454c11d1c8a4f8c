# The Ed25519 public key built into the program: update signatures are
# checked with it when UPDATE_PUBLIC_KEY is not set at run time.
#
# A development build (TELVIX_RELEASE off) without a configured key gets the
# development key below. Its private half is not kept, so such a build never
# accepts a real release; that is fine for a build nobody is given. A release
# build must be configured with the public half of the release-signing key
# and refuses to be configured without it or with the development key.

set(TELVIX_UPDATE_DEVELOPMENT_KEY "f8d49d144a9782343d3f481f589bd83cd52633668c838fce5e2ef68970c20130")

# telvix_update_key(OUT) sets OUT to the key text to build in, from
# TELVIX_RELEASE and TELVIX_UPDATE_PUBLIC_KEY, or stops with an error that
# names the setting to fix.
function(telvix_update_key out)
  string(STRIP "${TELVIX_UPDATE_PUBLIC_KEY}" key)
  string(TOLOWER "${key}" key)
  if(key STREQUAL "")
    if(TELVIX_RELEASE)
      message(FATAL_ERROR "TELVIX_RELEASE is ON but TELVIX_UPDATE_PUBLIC_KEY is empty: set it to the public half "
                          "of the release-signing key (64 hexadecimal digits, as printed by "
                          "tools/sign-release --public KEY.pem)")
    endif()
    set(key "${TELVIX_UPDATE_DEVELOPMENT_KEY}")
  endif()
  # The form the program takes its built-in key in: 32 bytes as hex.
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 64 OR NOT key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "TELVIX_UPDATE_PUBLIC_KEY must be an Ed25519 public key written as 64 hexadecimal "
                        "digits (tools/sign-release --public KEY.pem prints it), not \"${TELVIX_UPDATE_PUBLIC_KEY}\"")
  endif()
  if(TELVIX_RELEASE AND key STREQUAL TELVIX_UPDATE_DEVELOPMENT_KEY)
    message(FATAL_ERROR "TELVIX_UPDATE_PUBLIC_KEY is the development key, whose private half is not kept: a "
                        "release build signed with it could never update; set the release-signing public key")
  endif()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()
