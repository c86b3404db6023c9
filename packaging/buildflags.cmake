# The compiler and linker flags of a Debian package build, from dpkg-buildflags with every
# hardening feature asked for: fortify, the strong stack protector, format checks, full RELRO
# with immediate binding (PIE is GCC's default on Debian, so dpkg-buildflags adds nothing for
# it). The release and CI builds turn it on, so what CI tests is what the packages ship; the
# sanitizer build leaves it off: AddressSanitizer does not work with _FORTIFY_SOURCE (it misses
# faults and reports false ones).
#
# The flags go in front of the build type's own (CMAKE_CXX_FLAGS_<CONFIG>), so the build type
# still decides the optimisation level. Included from the top CMakeLists.txt before any target.
option(HAKODROP_DPKG_BUILDFLAGS
    "Compile and link with the flags of a Debian package build (dpkg-buildflags, hardening=+all)"
    OFF)
if(NOT HAKODROP_DPKG_BUILDFLAGS)
    return()
endif()

find_program(HAKODROP_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
# Run from the source folder: its -ffile-prefix-map then writes the tree's paths relative to it
# into the binaries, whatever folder the tree was checked out in.
function(hakodrop_dpkg_buildflag out name)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${HAKODROP_DPKG_BUILDFLAGS_PROGRAM} --get ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${name} failed: ${status}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# CMake has no variable for preprocessor flags: CPPFLAGS go with the compiler's, as debhelper
# hands them to CMake.
hakodrop_dpkg_buildflag(cppflags CPPFLAGS)
hakodrop_dpkg_buildflag(cxxflags CXXFLAGS)
hakodrop_dpkg_buildflag(ldflags LDFLAGS)
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ldflags}")
endforeach()
message(STATUS "Flags of a Debian package build: ${cppflags} ${cxxflags} | ${ldflags}")
