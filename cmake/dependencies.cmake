# The libraries we build on. On Linux they come from Debian's packages. The
# Windows cross build uses MinGW-w64's zlib, the header-only libraries of the
# Linux packages, and GoogleTest built from Debian's sources.

add_library(kx_fmt INTERFACE)
# Standalone Asio (header-only) with what it needs from the system.
add_library(kx_asio INTERFACE)

if(WIN32)
  # Only the needed headers of /usr/include, through a folder of links and
  # searched after the system's: /usr/include itself would put glibc's
  # headers in front of MinGW's.
  set(links ${CMAKE_BINARY_DIR}/linux-headers)
  file(MAKE_DIRECTORY ${links})
  foreach(entry asio asio.hpp fmt nlohmann)
    if(NOT EXISTS ${links}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${links}/${entry} SYMBOLIC)
    endif()
  endforeach()
  add_library(kx_linux_headers INTERFACE)
  target_compile_options(kx_linux_headers INTERFACE -idirafter ${links})

  add_library(nlohmann_json::nlohmann_json ALIAS kx_linux_headers)
  target_link_libraries(kx_fmt INTERFACE kx_linux_headers)
  target_compile_definitions(kx_fmt INTERFACE FMT_HEADER_ONLY)
  target_link_libraries(kx_asio INTERFACE kx_linux_headers ws2_32 mswsock)
  add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  find_package(ZLIB REQUIRED)

  if(KESTRALUX_TESTS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(fmt REQUIRED)
  # Header-only, as on Windows: the programs then load one shared library
  # fewer, which is time and memory at every start.
  target_link_libraries(kx_fmt INTERFACE fmt::fmt-header-only)
  find_package(Threads REQUIRED)
  target_link_libraries(kx_asio INTERFACE Threads::Threads)
  if(KESTRALUX_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(KESTRALUX_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
