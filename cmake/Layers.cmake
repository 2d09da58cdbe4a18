# The platform's layers, each in a folder of platform/, reach one another's headers as
# "folder/Name.h". Each folder has an include root of its own in the build tree, holding a link
# to that folder alone, and a target sees only the roots of the layers it links: a file that
# includes a header of a layer above its own does not build.
#
# qvr_layer_headers(target folder scope): gives target (with scope PUBLIC, PRIVATE or INTERFACE)
# the include root of platform/<folder>; installed, every header is under include/qvr.
function(qvr_layer_headers target folder scope)
  string(REPLACE "/" "_" name ${folder})
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:include/qvr>)
endfunction()
