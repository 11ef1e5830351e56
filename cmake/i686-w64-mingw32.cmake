# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 compiler,
# its posix-thread variant (g++-mingw-w64-i686-posix; GoogleTest needs
# std::thread and std::mutex). Test programs run under Wine through ctest's
# cross-compiling emulator, scripts/wine-run.sh.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QRK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QRK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QRK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QRK_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QRK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level; the C++ runtime, libgcc and winpthread are linked into
# every module, so the DLLs import only system DLLs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
set(QRK_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
