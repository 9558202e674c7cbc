# Cross build for the device: 32-bit ARM, hard float (Debian's armhf), with Debian's cross
# toolchain and the armhf builds of the dependencies installed through multiarch. The programs
# built here run on the workstation under qemu-user, so CTest can run the suite.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on ARM that the passing of some types changed in GCC 7.1; everything here is built by
# one compiler, so the notes only bury real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Multiarch: the armhf libraries and their CMake packages live under /usr/lib/arm-linux-gnueabihf
# of the workstation itself, beside the native ones, so the whole file system is the sysroot.
# Naming the architecture keeps every search to that directory and out of the native one.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# qemu looks for the program's loader (/lib/ld-linux-armhf.so.3) and its libraries under the
# directory given with -L; the multiarch packages put them in the workstation's own /, where the
# loader also finds Boost and fmt. The cross toolchain's own tree (/usr/arm-linux-gnueabihf) lacks
# them. CTest, gtest_discover_tests and try_run run every armhf program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# Debian packages of this build are for armhf.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
