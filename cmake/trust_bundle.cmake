# Builds the embedded trust bundle from Debian's ca-certificates (the public roots it ships under
# CERT_DIR, not the machine's own store with local additions): every "-----BEGIN CERTIFICATE-----"
# block of every *.crt, in file-name order, with no other text. Fails the build when none is
# found, so a program without roots is never produced. Then embeds the text like any other file.
file(GLOB crts "${CERT_DIR}/*.crt")
list(SORT crts)
set(bundle "")
set(count 0)
foreach(crt IN LISTS crts)
  file(READ "${crt}" text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${text}")
  foreach(block IN LISTS blocks)
    string(APPEND bundle "${block}\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificate found in ${CERT_DIR} (install ca-certificates)")
endif()
file(WRITE "${PEM_OUTPUT}" "${bundle}")
set(INPUT "${PEM_OUTPUT}")
set(INPUT_NAME "${count} root certificates of ${CERT_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")
