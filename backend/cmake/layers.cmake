# The layers of the backend's libraries, lowest first. A target may link
# targets of its own layer or of a lower one: cleanup_check_layers fails the
# configuration at any link that goes up a layer. A target belongs to the
# layer of the folder it is declared in; targets declared elsewhere (the
# test support, benchmarks, fuzzers) belong to none and are not checked.

# cleanup_layer(NAME FOLDER...): the next layer up, made of the targets
# declared in these folders (relative to the source root) and in the
# folders below them.
function(cleanup_layer name)
  set_property(GLOBAL APPEND PROPERTY CLEANUP_LAYERS ${name})
  set_property(GLOBAL PROPERTY CLEANUP_LAYER_FOLDERS_${name} ${ARGN})
endfunction()

# The targets declared in dir and in the folders below it.
function(_cleanup_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _cleanup_targets_in(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Call once every folder is added. Each link that goes up a layer is one
# line "layers: T (its layer) links U (U's layer), a layer above it".
function(cleanup_check_layers)
  get_property(layers GLOBAL PROPERTY CLEANUP_LAYERS)
  set(ranked "")
  set(rank 0)
  foreach(layer IN LISTS layers)
    get_property(folders GLOBAL PROPERTY CLEANUP_LAYER_FOLDERS_${layer})
    foreach(folder IN LISTS folders)
      _cleanup_targets_in(${CMAKE_SOURCE_DIR}/${folder} targets)
      foreach(t IN LISTS targets)
        set(rank_${t} ${rank})
        set(layer_${t} ${layer})
        list(APPEND ranked ${t})
      endforeach()
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(upward 0)
  foreach(t IN LISTS ranked)
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    # A private link of a static library shows in its interface as well,
    # as $<LINK_ONLY:name>.
    list(TRANSFORM interface REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    set(linked ${links} ${interface})
    list(REMOVE_DUPLICATES linked)
    foreach(link IN LISTS linked)
      if(DEFINED rank_${link} AND rank_${link} GREATER rank_${t})
        message(NOTICE "layers: ${t} (${layer_${t}}) links ${link} (${layer_${link}}), a layer above it")
        math(EXPR upward "${upward} + 1")
      endif()
    endforeach()
  endforeach()
  if(upward GREATER 0)
    message(FATAL_ERROR "layers: a link goes up a layer (the lines above name each)")
  endif()
endfunction()
