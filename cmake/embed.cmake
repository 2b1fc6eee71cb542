# Turns the catalog document into a C++ source, with the build-time settings
# filled in. Run as: cmake -DINPUT=... -DOUTPUT=... -DPAGE_URL=... -DSUPPORT_PHONE=... -P embed.cmake
file(READ "${INPUT}" text)

# The settings land inside JSON strings: escape what JSON would not accept.
foreach(var PAGE_URL SUPPORT_PHONE)
  string(REPLACE "\\" "\\\\" ${var} "${${var}}")
  string(REPLACE "\"" "\\\"" ${var} "${${var}}")
endforeach()
string(REPLACE "@KESTRALUX_PAGE_URL@" "${PAGE_URL}" text "${text}")
string(REPLACE "@KESTRALUX_SUPPORT_PHONE@" "${SUPPORT_PHONE}" text "${text}")

# Bytes rather than a raw string literal: no delimiter can clash with the text,
# and MSVC-style literal length limits never apply.
string(HEX "${text}" hex)
string(LENGTH "${text}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "((('\\\\x..',){16}))" "\\1\n  " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Generated from verdicts.json at build time; do not edit.
#include <string_view>

#include \"catalog/catalog.hpp\"

namespace kestralux {
namespace {
constexpr char kDocument[] = {
  ${bytes}'\\0'};
}  // namespace

std::string_view CatalogDocument() { return {kDocument, ${size}}; }

}  // namespace kestralux
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
