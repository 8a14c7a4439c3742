# Sourced by the build scripts (from the checkout's top folder): compile
# through ccache so a rebuild, or a fresh clone built on the same machine,
# reuses the objects of the last build. Sets QK_LAUNCHER, the cmake
# arguments that do it (empty without ccache).
QK_LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  # Paths inside the checkout are hashed relative to it, so the same
  # sources in another folder give the same objects.
  export CCACHE_BASEDIR="$PWD"
  # -g objects name their build folder; without this a clone elsewhere
  # would never hit (its debug info then names the first clone's folders).
  export CCACHE_NOHASHDIR=1
  # The -O2, AddressSanitizer and ThreadSanitizer trees take about 0.1 GB
  # compressed today: 5 GB keeps many versions of a tree several times
  # larger, unless the machine's ccache already has a size set.
  if ccache -p 2>/dev/null | grep -q '^(default) max_size'; then
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  fi
  QK_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The test programs share a precompiled header; without these ccache would
# not cache what is compiled with it.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
