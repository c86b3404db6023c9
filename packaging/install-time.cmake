# Runs at install time, where CMAKE_INSTALL_PREFIX is the prefix of this install (cmake --install
# --prefix, or /usr when CPack builds the packages), not the one the build was configured with.

# GNU's rule: the prefix /usr keeps its settings in /etc, every other prefix in PREFIX/etc.
function(hakodrop_sysconfdir out)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(${out} /etc PARENT_SCOPE)
    else()
        set(${out} ${CMAKE_INSTALL_PREFIX}/etc PARENT_SCOPE)
    endif()
endfunction()

# A symlink made here is not in install_manifest.txt unless it is added by hand.
macro(hakodrop_install_link target link)
    message(STATUS "Installing: ${link} -> ${target}")
    get_filename_component(folder "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK ${target} "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endmacro()

# The command on the PATH: Debian keeps games in /usr/games (its policy, and lintian's error
# otherwise), every other prefix the usual PREFIX/bin.
function(hakodrop_install_launcher private_dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(folder games)
    else()
        set(folder bin)
    endif()
    hakodrop_install_link(../${private_dir}/hakodrop
        "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}/hakodrop")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

# Links beside the executable to the media in the data folder, relative, so that they hold in a
# staging folder (DESTDIR) and wherever the prefix is moved.
function(hakodrop_install_media_links private_dir data_dir)
    foreach(name IN LISTS ARGN)
        file(RELATIVE_PATH target ${CMAKE_INSTALL_PREFIX}/${private_dir}
            ${CMAKE_INSTALL_PREFIX}/${data_dir}/${name})
        hakodrop_install_link(${target}
            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${private_dir}/${name}")
    endforeach()
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

# The settings file goes to SYSCONFDIR/hakodrop, and the game reaches it through a symlink beside
# its executable. A settings file already there (an earlier install, edited) is kept.
function(hakodrop_install_settings source private_dir)
    hakodrop_sysconfdir(etc)
    set(target ${etc}/hakodrop/Hakodrop.ini)
    if(EXISTS "$ENV{DESTDIR}${target}")
        message(STATUS "Up-to-date: $ENV{DESTDIR}${target} (kept as it is)")
    else()
        # file(INSTALL) puts DESTDIR in front of the destination itself.
        file(INSTALL ${source} DESTINATION ${etc}/hakodrop)
    endif()
    hakodrop_install_link(${target}
        "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${private_dir}/Hakodrop.ini")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

# A file whose @PREFIX@ names the install prefix, such as the systemd unit's ExecStart.
function(hakodrop_install_configured source destination)
    file(READ ${source} text)
    set(PREFIX ${CMAKE_INSTALL_PREFIX})
    string(CONFIGURE "${text}" text @ONLY)
    get_filename_component(name ${source} NAME_WLE)
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
    message(STATUS "Installing: ${path}")
    file(WRITE ${path} "${text}")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} ${path} PARENT_SCOPE)
endfunction()
