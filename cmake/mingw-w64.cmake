# Toolchain for the Windows x86_64 build on Debian: MinGW-w64 in its
# POSIX-threads flavour (std::thread and std::mutex need it), so
# scripts/build-windows.sh passes this file as CMAKE_TOOLCHAIN_FILE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DRAVON_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DRAVON_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVON_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVON_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${DRAVON_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${DRAVON_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the MinGW tree (and from OpenSSL's own
# prefix, which FindOpenSSL is given as OPENSSL_ROOT_DIR); programs run on
# the build machine. The host's /usr/include is never searched: its glibc
# headers clash with MinGW's. The header-only libraries the bridge takes from
# it are linked into a private folder by the top-level CMakeLists.txt.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVON_MINGW_TRIPLET})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
