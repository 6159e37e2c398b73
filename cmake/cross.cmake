# Toolchain for a build for another Debian architecture, with Debian's cross compilers
# (crossbuild-essential-ARCH) and the foreign libraries of Debian's multiarch folders:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DMORVALEN_ARCH=armhf ...
# What is built runs natively where the machine's kernel runs it (i386 on amd64) and under
# qemu-user otherwise, so that the tests are discovered and run as in a native build.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVALEN_ARCH)
if(NOT MORVALEN_ARCH)
  message(FATAL_ERROR "cross.cmake: set MORVALEN_ARCH to a Debian architecture (s390x, arm64, armhf, armel, i386, mipsel, mips64el, ppc64el, riscv64, loong64)")
endif()

function(morvalen_debarch variable result)
  execute_process(COMMAND dpkg-architecture -a ${MORVALEN_ARCH} -q ${variable}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT value)
    message(FATAL_ERROR "cross.cmake: dpkg-architecture knows no architecture ${MORVALEN_ARCH}")
  endif()
  set(${result} ${value} PARENT_SCOPE)
endfunction()
morvalen_debarch(DEB_HOST_GNU_TYPE triplet)
morvalen_debarch(DEB_HOST_MULTIARCH multiarch)
morvalen_debarch(DEB_HOST_GNU_CPU cpu)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE native OUTPUT_STRIP_TRAILING_WHITESPACE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# Debian's foreign libraries live in /usr/lib/MULTIARCH (GoogleTest's CMake files included), not
# under a root of their own.
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})

if(NOT (MORVALEN_ARCH STREQUAL "${native}" OR (native STREQUAL "amd64" AND MORVALEN_ARCH STREQUAL "i386")))
  # qemu-arm, qemu-aarch64, qemu-s390x, qemu-riscv64, qemu-loongarch64: named after the GNU CPU,
  # but for little-endian POWER (powerpc64le), which qemu calls ppc64le. qemu-user-static's
  # qemu-CPU-static where there is one, else qemu-user's (unstable's is static itself).
  set(qemu ${cpu})
  if(cpu STREQUAL "powerpc64le")
    set(qemu ppc64le)
  endif()
  find_program(MORVALEN_QEMU NAMES qemu-${qemu}-static qemu-${qemu} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVALEN_QEMU})
endif()
