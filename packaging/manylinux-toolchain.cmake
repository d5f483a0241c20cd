# The manylinux2014 wheel's build: zig cc / zig c++ for glibc 2.17 with
# libc++ linked statically, and the static htslib and SSW that
# packaging/build_deps.sh built into CPPEXT_MANYLINUX_DEPS. An environment
# variable carries the prefix, so that CMake's compiler checks see it too.
if(NOT DEFINED ENV{CPPEXT_MANYLINUX_DEPS})
  message(FATAL_ERROR "CPPEXT_MANYLINUX_DEPS must name the prefix built by packaging/build_deps.sh "
                      "(`make dist` sets it)")
endif()
set(cppext_deps "$ENV{CPPEXT_MANYLINUX_DEPS}")
if(NOT EXISTS "${cppext_deps}/.built")
  message(FATAL_ERROR "${cppext_deps} holds no finished build of packaging/build_deps.sh")
endif()

set(CMAKE_C_COMPILER "${cppext_deps}/bin/cc")
set(CMAKE_CXX_COMPILER "${cppext_deps}/bin/c++")
set(CMAKE_AR "${cppext_deps}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${cppext_deps}/bin/ranlib" CACHE FILEPATH "")

# Only the prefix's htslib.pc is seen, and SSW is the prefix's.
set(ENV{PKG_CONFIG_LIBDIR} "${cppext_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(SSW_INCLUDE_DIR "${cppext_deps}/include" CACHE PATH "")
set(SSW_LIBRARY "${cppext_deps}/lib/libssw.a" CACHE FILEPATH "")

# The static libraries' symbols stay inside the module: another htslib in
# the same process (pysam's) never binds to this one. The functions of theirs
# that the module never reaches are left out (build_deps.sh compiles each in
# a section of its own).
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module-exports.map -Wl,--gc-sections")
