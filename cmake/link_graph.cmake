# The link graph of the project's own targets, written at configure time to
# link-graph.txt in the build folder, one line per target:
#
#   <target> <folder of its CMakeLists.txt, relative to the source tree>: <dep> <dep> ...
#
# with the libraries it links (its own link list and the one it passes on).
# scripts/check-links reads it and compares each edge with the documented
# direction (docs/architecture.md); CTest runs it as the test link_rules.

function(veld_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    veld_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(veld_write_link_graph file)
  veld_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(text "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND deps ${own})
      endif()
    endif()
    get_target_property(passed ${t} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND deps ${passed})
    endif()
    # $<LINK_ONLY:x> (a static library's private link) counts as x; other
    # generator expressions are left out.
    list(TRANSFORM deps REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1")
    list(FILTER deps EXCLUDE REGEX "^\\$<")
    list(REMOVE_DUPLICATES deps)
    list(JOIN deps " " deps)
    get_target_property(src ${t} SOURCE_DIR)
    file(RELATIVE_PATH src ${PROJECT_SOURCE_DIR} ${src})
    if(src STREQUAL "")
      set(src ".")
    endif()
    string(APPEND text "${t} ${src}: ${deps}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
