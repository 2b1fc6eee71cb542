# The libraries we build on. On Linux they come from Debian's packages; the
# Windows cross build uses MinGW-w64's zlib and the header-only libraries of
# the Linux packages (see cmake/mingw-w64.cmake).

find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)

add_library(kx_fmt INTERFACE)
if(WIN32)
  target_compile_definitions(kx_fmt INTERFACE FMT_HEADER_ONLY)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(kx_fmt INTERFACE fmt::fmt)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(KESTRALUX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTRALUX_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()
