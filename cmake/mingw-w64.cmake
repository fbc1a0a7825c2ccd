# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 and runs what it builds under Wine.
# Libraries come from the MinGW sysroot and from the prefix that scripts/windows-deps fills
# (build/win-deps, or $MW_WIN_DEPS); nothing is taken from the Linux host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
# The -posix compilers use the winpthreads thread model; the default (win32) one has no
# std::thread, std::mutex or std::condition_variable in GCC 12.
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(DEFINED ENV{MW_WIN_DEPS})
  set(MW_WIN_DEPS "$ENV{MW_WIN_DEPS}")
else()
  get_filename_component(MW_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/win-deps" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${MW_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A static library wins over libz.dll.a and friends, so the exe needs no MinGW DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Otherwise pkg-config answers with the Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${MW_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Static: the exe then imports only system DLLs (Wine has no libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables (gtest_discover_tests, ctest) run through Wine. The library builds turn
# this off: their feature checks must not start Wine.
if(NOT MW_NO_EMULATOR)
  find_program(MW_WINE NAMES wine wine64)
  if(MW_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MW_WINE})
  endif()
endif()
