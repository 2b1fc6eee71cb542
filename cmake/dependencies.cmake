# The libraries we build on. On Linux they come from Debian's packages. The
# Windows cross build uses MinGW-w64's zlib, the headers of the Linux
# packages, and GoogleTest built from Debian's sources.
#
# {fmt} and Asio are compiled once each, into kx_fmt and kx_asio, on both
# systems: included header-only, every file that uses them compiled their
# whole implementation again, which was most of the build's time.

if(WIN32)
  # Before the targets below, which compile Asio for the same Windows version.
  add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

add_library(kx_fmt STATIC cmake/fmt.cpp)
# Standalone Asio with what it needs from the system.
add_library(kx_asio STATIC cmake/asio.cpp)
target_compile_definitions(kx_asio PUBLIC ASIO_SEPARATE_COMPILATION)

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
  target_link_libraries(kx_fmt PUBLIC kx_linux_headers)
  target_link_libraries(kx_asio PUBLIC kx_linux_headers ws2_32 mswsock)
  find_package(ZLIB REQUIRED)

  if(KESTRALUX_TESTS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  # Only its headers are used (cmake/fmt.cpp says why), of the major version
  # whose compiled part that file reproduces.
  find_package(fmt 9 REQUIRED)
  if(fmt_VERSION VERSION_GREATER_EQUAL 10)
    message(FATAL_ERROR "cmake/fmt.cpp is {fmt} 9's compiled part; found {fmt} ${fmt_VERSION}")
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(kx_asio PUBLIC Threads::Threads)
  if(KESTRALUX_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(KESTRALUX_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
