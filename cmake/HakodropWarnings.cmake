# Stricter warnings for our own targets, the same in the main build and the fuzz build;
# HAKODROP_WERROR (on in CI's build and always in the fuzz build) makes them errors.
option(HAKODROP_WERROR "Treat compiler warnings as errors" OFF)
function(hakodrop_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
        -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
    if(HAKODROP_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
