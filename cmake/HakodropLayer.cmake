# Each folder of the game is one static library, hakodrop_<folder>, that links only the folders
# beneath it in the layer graph (docs/architecture.md); each folder of the ranking server is one
# too, hakodrop_server_<folder> (PREFIX server_). Its headers are reached as "<folder>/name.h"
# through an include directory that holds nothing but a link to the folder, so a target sees
# exactly the folders it links: an include from a layer above or from a peer fails to compile, and
# so does a peer's generated ui_*.h, which stays in its own target's autogen folder.
#
# LINKS are seen by the folder's dependants too. PRIVATE_LINKS are seen by the folder alone: the
# server's service uses the storage, but the pages above it must not see a Storage.
function(hakodrop_layer folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LINKS;PRIVATE_LINKS")
    set(target hakodrop_${arg_PREFIX}${folder})
    add_library(${target} STATIC ${arg_SOURCES})
    set(include_root ${CMAKE_BINARY_DIR}/layers/${arg_PREFIX}${folder})
    file(MAKE_DIRECTORY ${include_root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)
    target_include_directories(${target} PUBLIC ${include_root})
    target_link_libraries(${target} PUBLIC ${arg_LINKS} PRIVATE ${arg_PRIVATE_LINKS})
    hakodrop_warnings(${target})
endfunction()
