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

# qvr_layer_public_headers(target folder header...): gives the targets that link target an include
# root of platform/<folder> that holds the headers named alone, each a link to its file; the other
# headers of the folder are the layer's own, seen by its sources through the root that
# qvr_layer_headers(target folder PRIVATE) gives them, and by a test of the layer's insides that
# is given that root the same way.
function(qvr_layer_public_headers target folder)
  string(REPLACE "/" "_" name ${folder})
  set(root ${PROJECT_BINARY_DIR}/layers/${name}_public)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS ARGN)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/${folder}/${header} ${root}/${folder}/${header}
      SYMBOLIC)
  endforeach()
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:include/qvr>)
endfunction()
