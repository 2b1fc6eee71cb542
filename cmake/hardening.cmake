# The programs we ship are built as Debian builds its own packages with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all: stack protector, fortified libc
# calls, stack clash protection, control-flow protection, position-independent
# executables, and relocations made read-only and bound at start. They turn
# a stack overflow in code that parses what the network sent into a crash
# rather than a way in. Set by the release presets; Linux only.

if(WIN32)
  message(FATAL_ERROR "KESTRALUX_HARDEN is for the Linux builds")
endif()
# -static would link a fixed-address executable, whatever the objects are.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  message(FATAL_ERROR "a hardened static build links with -static-pie, not -static")
endif()

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                    -Werror=format-security -fPIE)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  add_compile_options(-fcf-protection)
endif()
# Fortification needs the optimizer (glibc warns without it, and -Werror
# would fail the build).
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

# Static PIE is PIE already; adding -pie after it would ask for a dynamic
# loader again.
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static-pie( |$)")
  add_link_options(-pie)
endif()
# Every symbol bound at start, so that the GOT, made read-only after
# relocation, stays so: a few hundred symbols, no real cost.
add_link_options(-Wl,-z,relro -Wl,-z,now)
