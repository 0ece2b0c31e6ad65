# Sourced by scripts/test.sh and scripts/build-windows.sh: compiled objects
# reused across builds and clones on one machine, through ccache when it is
# installed (scripts/setup.sh installs it). Without ccache the build is the
# same, only without the reuse.
#
# The cache is wherever the user's ccache keeps it (by default
# ~/.cache/ccache), never inside the clone. A clone in another folder hits the
# entries of the first because nothing ccache hashes names the clone's path:
# ccache's base directory is the clone's root, so paths under it on compiler
# command lines and in the preprocessor's line marks are hashed relative to
# the working directory; the project's flags map the clone's path out of
# __FILE__ and debug information (-ffile-prefix-map, top-level
# CMakeLists.txt), and ccache applies that map to the working directory it
# hashes for builds with debug information. Everything is set here, in the
# build's environment, so nothing depends on the user's ccache.conf.
#
# dravon_ccache_env <clone root>
#   exports the settings, and CMAKE_CXX_COMPILER_LAUNCHER for build folders
#   configured for the first time (CMake reads it only then); sets
#   ccache_args to the cmake arguments that turn the launcher on, or off when
#   ccache is missing (also in a folder configured earlier with it).
dravon_ccache_env() {
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=$1
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    ccache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  else
    unset CMAKE_CXX_COMPILER_LAUNCHER
    ccache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
  fi
}

# ccache_summary <stats log>: "N of M compilations from the cache" for the
# compilations logged in one ccache stats log (CCACHE_STATSLOG), or nothing.
ccache_summary() {
  [[ -s $1 ]] || return 0
  local hits misses
  hits=$(grep -cxE 'direct_cache_hit|preprocessed_cache_hit' "$1")
  misses=$(grep -cx 'cache_miss' "$1")
  ((hits + misses)) || return 0
  echo "$hits of $((hits + misses)) compilations from the cache ($((100 * hits / (hits + misses)))%)"
}
