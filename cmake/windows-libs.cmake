# The library targets of the Windows build, under the same names as on Linux. Everything
# comes from the prefix scripts/windows-deps fills (MW_WIN_DEPS, set by the toolchain file):
# static libraries built from Debian's source packages, and links to the header-only
# libraries Debian installs, so the host's /usr/include is never on the path.
if(NOT MW_WIN_DEPS OR NOT EXISTS "${MW_WIN_DEPS}/stamps/googletest")
  message(FATAL_ERROR "Windows libraries missing in '${MW_WIN_DEPS}': run scripts/windows-deps")
endif()

find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED CONFIG)  # its own config: static, Schannel, with its system libraries
find_package(SQLite3 REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

foreach(_t nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${_t} INTERFACE IMPORTED)
  set_target_properties(${_t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${MW_WIN_DEPS}/include")
endforeach()

# zlib is Debian's MinGW build; its static archive by path, or the exe would need zlib1.dll.
add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION "${MW_WIN_DEPS}/lib/libarchive_static.a"
  INTERFACE_INCLUDE_DIRECTORIES "${MW_WIN_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "PkgConfig::ZSTD;/usr/x86_64-w64-mingw32/lib/libz.a;bcrypt")
