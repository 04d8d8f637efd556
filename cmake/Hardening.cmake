# Debian's hardening build flags (dpkg-buildflags with hardening=+all), so that the packaged
# daemon is what lintian expects of a Debian binary: checked buffer functions (needs the
# optimisation of every configuration but Debug: -O2, and -Og for the test programs' own
# sources), stack protectors, format strings checked, and a read-only relocation table bound
# at load. Position-independent executables are Debian's compiler default.
#
# The compile flags go to every target, so the tests run the code as the package ships it; the
# link flags go to the daemon alone (skerro_harden_executable), as binding every symbol at load
# costs each start of a program some milliseconds, and the test suite starts thousands.
# Sanitizer and fuzzing builds go without: their instrumentation replaces these checks.
option(SKERRO_HARDENING "Build with Debian's hardening flags" ON)

set(SKERRO_HARDENING_LINK_OPTIONS "")
if(SKERRO_HARDENING AND SKERRO_SANITIZE STREQUAL "" AND NOT SKERRO_FUZZ)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
    set(SKERRO_HARDENING_LINK_OPTIONS LINKER:-z,relro LINKER:-z,now)
endif()

# skerro_harden_executable(target): the hardening's link flags, for a program the package ships.
function(skerro_harden_executable target)
    target_link_options(${target} PRIVATE ${SKERRO_HARDENING_LINK_OPTIONS})
endfunction()
