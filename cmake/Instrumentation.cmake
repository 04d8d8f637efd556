# Sanitizer and fuzzing builds, each in a build directory of its own (see scripts/).

# SKERRO_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer;
# SKERRO_SANITIZE=thread: ThreadSanitizer.
set(SKERRO_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(SKERRO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    # The instrumentation misleads GCC's flow analysis: std::regex's own members are reported
    # as maybe used uninitialized.
    add_compile_options(-Wno-maybe-uninitialized)
    add_link_options(-fsanitize=address,undefined)
elseif(SKERRO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT SKERRO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "SKERRO_SANITIZE must be address, thread or empty")
endif()

# SKERRO_FUZZ: every library instrumented for libFuzzer (with ASan and UBSan), and the fuzz
# targets built. Needs clang.
option(SKERRO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(SKERRO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "SKERRO_FUZZ needs clang (CXX=clang++-16)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # libstdc++ 12 offers std::expected only where the compiler announces C++20 concepts in full.
    # Clang 16 implements what <expected> needs (conditionally trivial special members) but
    # still announces the earlier value.
    add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
