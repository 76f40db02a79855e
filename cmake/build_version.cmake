# Writes the agent's build identity: "# Built <RFC 1123 time with numeric zone> with <toolchain
# version line> (static) at <40-hex source revision>". Run at every build so the time is the
# build's own; the file is rewritten only when its text changes.
execute_process(COMMAND date -R OUTPUT_VARIABLE built OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE toolchain OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" toolchain "${toolchain}")
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD OUTPUT_VARIABLE revision
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
set(text "# Built ${built} with ${toolchain} (static) at ${revision}")
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
set(content "// Generated at build time.\n#include \"qb-docdb-query/identity.h\"\n\nnamespace qb::agent {\nconst char* const kBuildVersion = \"${text}\";\n}  // namespace qb::agent\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
