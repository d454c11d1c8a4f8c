# Checks which update key a build gets, or why it is refused:
#   cmake -DTELVIX_SOURCE_DIR=DIR -DSCRATCH_DIR=DIR -DGENERATOR=NAME -P update_key_test.cmake
# Each row runs this script again with PROBE set, in a process of its own,
# since a refused key ends with a fatal error. The last row configures the
# whole project, so the top level is known to apply the rules.
set(self "${CMAKE_CURRENT_LIST_FILE}")
include("${TELVIX_SOURCE_DIR}/cmake/UpdateKey.cmake")

if(PROBE)
  telvix_update_key(key)
  message("built-in key: ${key}")
  return()
endif()

set(dev "${TELVIX_UPDATE_DEVELOPMENT_KEY}")
set(release "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
string(TOUPPER "${release}" release_upper)
set(failed FALSE)

# row(LABEL OUTPUT_WANTED COMMAND...): the command's output, white space
# folded, must contain OUTPUT_WANTED; "ok:" or "error:" before it says
# whether the command must succeed.
function(row label want)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  string(REGEX MATCH "^(ok|error): (.*)$" _ "${want}")
  set(want_ok "${CMAKE_MATCH_1}")
  set(want_text "${CMAKE_MATCH_2}")
  if(want_ok STREQUAL "ok" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${label}: failed (${rc}): ${out}")
    set(failed TRUE PARENT_SCOPE)
  elseif(want_ok STREQUAL "error" AND rc EQUAL 0)
    message(SEND_ERROR "${label}: accepted: ${out}")
    set(failed TRUE PARENT_SCOPE)
  else()
    string(FIND "${out}" "${want_text}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${label}: wanted \"${want_text}\" in: ${out}")
      set(failed TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# probe(LABEL RELEASE KEY WANT)
function(probe label rel key want)
  row("${label}" "${want}" "${CMAKE_COMMAND}" -DPROBE=ON "-DTELVIX_SOURCE_DIR=${TELVIX_SOURCE_DIR}"
      "-DTELVIX_RELEASE=${rel}" "-DTELVIX_UPDATE_PUBLIC_KEY=${key}" -P "${self}")
  set(failed ${failed} PARENT_SCOPE)
endfunction()

probe("development, no key" OFF "" "ok: built-in key: ${dev}")
probe("development, own key with white space" OFF " ${release_upper}\n" "ok: built-in key: ${release}")
probe("release, key" ON "${release}" "ok: built-in key: ${release}")
probe("release, no key" ON "" "error: TELVIX_RELEASE is ON but TELVIX_UPDATE_PUBLIC_KEY is empty")
probe("release, blank key" ON "  " "error: TELVIX_UPDATE_PUBLIC_KEY is empty")
probe("release, development key" ON "${dev}" "error: TELVIX_UPDATE_PUBLIC_KEY is the development key")
probe("short key" OFF "abcd" "error: TELVIX_UPDATE_PUBLIC_KEY must be an Ed25519 public key written as 64 hex")
probe("not hexadecimal" ON "g${dev}" "error: must be an Ed25519 public key")
probe("base64 key" ON "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" "error: must be an Ed25519 public key")

set(build "${SCRATCH_DIR}/update-key-release-build")
file(REMOVE_RECURSE "${build}")
row("project, release without key" "error: TELVIX_RELEASE is ON but TELVIX_UPDATE_PUBLIC_KEY is empty"
    "${CMAKE_COMMAND}" -S "${TELVIX_SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" -DTELVIX_RELEASE=ON -DTELVIX_TESTS=OFF)
file(REMOVE_RECURSE "${build}")

if(failed)
  message(FATAL_ERROR "update key rules: some rows failed")
endif()
