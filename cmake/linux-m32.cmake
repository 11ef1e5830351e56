# 32-bit Linux build with Debian's multilib compiler (gcc-multilib,
# g++-multilib): same host, -m32 code. GoogleTest is built from its packaged
# sources (the prebuilt libgtest is 64-bit only) and the benchmarks are off.
# Large files and a 64-bit time_t, as on the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)
set(QRK_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
set(QRK_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
