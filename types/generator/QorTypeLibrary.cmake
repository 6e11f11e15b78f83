# qor_type_library(<target> LIBRARY <library.schema> [SHARED|STATIC|OBJECT] [LINK <targets>...])
#
# Generates a type library from its schema files at build time and builds it.
# One custom command runs the generator once for the whole library into the
# build tree (per module <build>/generated/types/<library>/<module>/: types.h,
# typeinfo.cpp, impl.cpp, stub.cpp; and the library's initialisation unit):
# the schema is read and checked once, not once per module.
# A module's three units are compiled together, small modules with their
# neighbours, as one unity source, with
# the support headers precompiled once per library of several such units.
# The command depends on all schema files the library reads (its imports'
# included) and on the generator, so editing either regenerates; files whose
# text did not change keep their contents, so only what changed recompiles. The target
# links nurvo and the LINK targets publicly, and carries the generated and
# support include directories. The sources are compiled with
# -ffile-prefix-map, so the file names that the stopping stubs print are
# relative to the build tree and no absolute path lands in a binary.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The interpreter itself, not a version manager's shim in front of it: a shim
# starts a shell and looks the version up again on every run, which costs
# more than the generator's own work.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE qor_python_real OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qor_python_status)
if(qor_python_status EQUAL 0 AND qor_python_real AND EXISTS "${qor_python_real}")
  set(qor_python ${qor_python_real})
else()
  set(qor_python ${Python3_EXECUTABLE})
endif()
# Cached so that the function works from any directory of the build.
set(QOR_PYTHON ${qor_python} CACHE INTERNAL "")
set(QOR_TYPEGEN ${CMAKE_CURRENT_LIST_DIR}/qortypegen.py CACHE INTERNAL "")
get_filename_component(QOR_TYPE_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../support ABSOLUTE)
set(QOR_TYPE_SUPPORT_DIR ${QOR_TYPE_SUPPORT_DIR} CACHE INTERNAL "")
set(QOR_TYPES_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/types CACHE INTERNAL "")

function(qor_type_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SHARED;STATIC;OBJECT" "LIBRARY" "LINK")
  if(NOT arg_LIBRARY)
    message(FATAL_ERROR "qor_type_library(${target}): LIBRARY <library.schema> is required")
  endif()
  get_filename_component(library_file ${arg_LIBRARY} ABSOLUTE)
  set(kind STATIC)
  foreach(k SHARED STATIC OBJECT)
    if(arg_${k})
      set(kind ${k})
    endif()
  endforeach()

  # The schema is read at configure time, once, for the module list, each
  # module's unit and the files it depends on; a change to a library file
  # reconfigures.
  execute_process(
    COMMAND ${QOR_PYTHON} ${QOR_TYPEGEN} --library ${library_file} --list-build
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qor_type_library(${target}): ${errors}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  set(modules)
  set(groups)
  set(schema_files)
  foreach(line IN LISTS listing)
    if(line MATCHES "^module ([^ ]+) ([^ ]+)$")
      list(APPEND modules ${CMAKE_MATCH_1})
      list(APPEND groups ${CMAKE_MATCH_2})
    elseif(line MATCHES "^file (.+)$")
      list(APPEND schema_files ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema_files})

  # The library's name is the first column of its `library` record.
  file(STRINGS ${library_file} library_line REGEX "^[ \t]*library[ \t]")
  string(REGEX REPLACE "^[ \t]*library[ \t]+([A-Za-z0-9_]+).*" "\\1" library_name "${library_line}")

  set(depends ${schema_files} ${QOR_TYPEGEN})
  set(sources)
  set(outputs)
  foreach(module group IN ZIP_LISTS modules groups)
    set(dir ${QOR_TYPES_GENERATED_DIR}/${library_name}/${module})
    list(APPEND outputs ${dir}/types.h ${dir}/typeinfo.cpp ${dir}/impl.cpp ${dir}/stub.cpp)
    list(APPEND sources ${dir}/typeinfo.cpp ${dir}/impl.cpp ${dir}/stub.cpp)
    set_source_files_properties(${dir}/typeinfo.cpp ${dir}/impl.cpp ${dir}/stub.cpp
                                PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set(init ${QOR_TYPES_GENERATED_DIR}/${library_name}/libraryInit.cpp)
  list(APPEND outputs ${init})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${QOR_PYTHON} ${QOR_TYPEGEN} --library ${library_file}
            --out-dir ${QOR_TYPES_GENERATED_DIR} --all
    DEPENDS ${depends}
    COMMENT "Generating type library ${library_name}"
    VERBATIM)
  list(APPEND sources ${init})

  add_library(${target} ${kind} ${sources})
  # The three units of a module compile as one: they include the same module
  # header (and the headers of every module it uses) and instantiate the same
  # member classes, which three compiles would parse and instantiate thrice.
  # Small modules share one such unit with their neighbours in the module
  # list (the generator's --list-groups). The initialisation unit compiles
  # alone.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_include_directories(${target} PUBLIC ${QOR_TYPES_GENERATED_DIR} ${QOR_TYPE_SUPPORT_DIR})
  # Every unit includes the support templates and the object model's headers
  # behind them: they are parsed once per library, into a precompiled header,
  # instead of once per module. A library of one unit (and its small
  # initialisation unit) would only pay for writing the header: it parses
  # them itself.
  set(distinct_groups ${groups})
  list(REMOVE_DUPLICATES distinct_groups)
  list(LENGTH distinct_groups group_count)
  if(group_count GREATER 1)
    target_precompile_headers(${target} PRIVATE
      ${QOR_TYPE_SUPPORT_DIR}/typeSupport.h
      <nurvo/managedObject.h> <nurvo/stub.h> <nurvo/typeRegistry.h> <nurvo/enumFuncs.h> <brakvel/exception.h>)
  endif()
  target_link_libraries(${target} PUBLIC nurvo ${arg_LINK})
  # The last matching map wins, and the build tree may lie inside the
  # source tree: the build tree's map comes last.
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
  if(kind STREQUAL "SHARED")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target})
  endif()
endfunction()
