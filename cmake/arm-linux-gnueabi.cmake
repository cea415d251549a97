# Cross build for the camera's CPU: ARM926EJ-S (ARMv5TE), no FPU (soft-float), little-endian.
#
# The compiler and its C/C++ libraries come from Debian's g++-arm-linux-gnueabi. The target's copies
# of the other libraries we link (libjpeg-turbo, libupnp, GoogleTest, Google Benchmark) are unpacked
# from Debian's armel packages into a sysroot that `./run` assembles (build/arm-sysroot by default,
# ORVA_ARM_SYSROOT to move it). Test programs run under qemu-arm with that sysroot as its prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

if(DEFINED ENV{ORVA_ARM_SYSROOT})
  set(ORVA_ARM_SYSROOT "$ENV{ORVA_ARM_SYSROOT}")
else()
  get_filename_component(ORVA_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm-sysroot" ABSOLUTE)
endif()
set(_orva_libdir "${ORVA_ARM_SYSROOT}/usr/lib/arm-linux-gnueabi")

# 64-bit file offsets as libupnp's headers demand, and so that no two parts disagree on off_t.
# 64-bit time_t (glibc's 64-bit entry points; it needs the 64-bit offsets): the camera outlives 2038.
set(_orva_cpu "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -mlittle-endian -marm -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# Everything is built by one compiler, so the notes on argument passing changed in GCC 7.1 are noise.
string(APPEND _orva_cpu " -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${_orva_cpu}")
set(CMAKE_CXX_FLAGS_INIT "${_orva_cpu}")
# ARMv5TE has no 64-bit atomic instructions: std::atomic of 64 bits goes through libatomic.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
# libupnp's own dependency (libixml) is resolved at link time from the sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_orva_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_orva_libdir}")

# The compiler keeps its own libc headers; the sysroot adds only the packaged libraries' headers.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      "${ORVA_ARM_SYSROOT}/usr/include/arm-linux-gnueabi" "${ORVA_ARM_SYSROOT}/usr/include")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${ORVA_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVA_ARM_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${_orva_libdir}/pkgconfig:${ORVA_ARM_SYSROOT}/usr/share/pkgconfig")

# ctest (and test discovery) runs every target program through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${ORVA_ARM_SYSROOT}")
