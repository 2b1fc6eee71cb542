# The libFuzzer build (preset "fuzz", clang): the wire code and one target per
# parser, all under AddressSanitizer and UBSan. Each target is also a CTest
# that fuzzes for a few seconds from the checked-in seeds, so the suite proves
# the targets build and run; longer campaigns are run by hand (see README).

find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(sanitize -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
             -fno-omit-frame-pointer)
add_compile_options(${sanitize})

add_library(kx_base STATIC src/strings.cpp)
target_include_directories(kx_base PUBLIC src)
add_library(kx_platform STATIC src/platform/posix.cpp)
target_link_libraries(kx_platform PUBLIC kx_base PRIVATE OpenSSL::Crypto)
add_library(kx_wire STATIC src/wire/base64.cpp src/wire/ipv4.cpp src/wire/sip.cpp
                           src/wire/media.cpp)
target_link_libraries(kx_wire PUBLIC kx_base kx_platform PRIVATE ZLIB::ZLIB)

set(KESTRALUX_FUZZ_SECONDS 5 CACHE STRING "How long each fuzz target runs under CTest")

enable_testing()
foreach(target sip echo media)
  add_executable(fuzz_${target} fuzz/fuzz_${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE kx_wire)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  # New inputs go to a scratch folder, so the checked-in seeds stay as they are.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  add_test(NAME fuzz_${target}
           COMMAND ${CMAKE_COMMAND} -E env
                   sh -c "mkdir -p '${scratch}' && exec \"$0\" \"$@\""
                   $<TARGET_FILE:fuzz_${target}> -max_total_time=${KESTRALUX_FUZZ_SECONDS}
                   -rss_limit_mb=2048 -print_final_stats=1 ${scratch}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
endforeach()
