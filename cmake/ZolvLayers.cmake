# The layers the build enforces, and the layer table it writes for the checks
# that read it (dev/checklayers, the probes in tests/layers, the README test).
#
# zolv_layers(LIB...): LIB... are the libraries from the bottom up, each a
# directory of the source root whose CMakeLists.txt makes a target of the same
# name and links the libraries it stands on (target_link_libraries). Called
# once all of them are made. For each library it
#   - gives it its include root: layers/<lib> in the build tree, holding one
#     entry, <lib>, a symbolic link to the library's source directory. The code
#     includes project headers by directory ("base/numio.h"); a target sees the
#     roots of the libraries it links and no others, and the source root itself
#     is on no include path, so an include that reaches up a layer is not found;
#   - compiles every header of the directory alone against the library's own
#     include path (a generated file per header, layers/headers/<lib>/x.h.cpp),
#     so that a header no file of its own layer includes cannot reach up
#     either. Private x_impl.h headers are left to the variant files that
#     include them, which are built with the instruction sets they need;
#   - refuses an include that climbs out of its directory ("../app/shape.h"),
#     which the compiler would find beside the including file
#     (cmake/checkincludes.cmake, run before the library is built).
# The library waits for both checks, so a breach fails the build of every
# program above it, naming the file and the include.
#
# The table, layers/table.txt: one line a library, from the bottom up, its
# name, a colon, and the libraries it may include from: those it links,
# directly or through them, in the table's order. A library that links one
# listed after it stops the configure.
function(zolv_layers)
  set(table "")
  set(done "")
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "zolv_layers: ${lib}/ makes no target ${lib}")
    endif()
    set(root ${PROJECT_BINARY_DIR}/layers/${lib})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${lib} ${root}/${lib} SYMBOLIC)
    target_include_directories(${lib} PUBLIC ${root})
    zolv_layer_checks(${lib})

    # What it may include from: what it links and what those may include from.
    get_target_property(links ${lib} LINK_LIBRARIES)
    set(sees "")
    foreach(dep ${links})
      if(dep IN_LIST ARGN)
        if(NOT dep IN_LIST done)
          message(FATAL_ERROR "zolv_layers: ${lib} links ${dep}, which is not below it in the list of libraries")
        endif()
        list(APPEND sees ${dep} ${zolv_sees_${dep}})
      endif()
    endforeach()
    # In the table's order.
    set(ordered "")
    foreach(below ${done})
      if(below IN_LIST sees)
        list(APPEND ordered ${below})
      endif()
    endforeach()
    set(zolv_sees_${lib} ${ordered})
    list(APPEND done ${lib})
    list(JOIN ordered " " line)
    string(STRIP "${lib}: ${line}" line)
    string(APPEND table "${line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layers/table.txt CONTENT
    "# The libraries from the bottom up, each with the libraries it may include\n# from; written at configure time from their link libraries.\n${table}")
endfunction()

# zolv_layer_checks(LIB): the two checks of one library (see above).
function(zolv_layer_checks lib)
  set(dir ${PROJECT_SOURCE_DIR}/${lib})
  set(out ${PROJECT_BINARY_DIR}/layers)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h ${dir}/*.cpp)

  set(script ${PROJECT_SOURCE_DIR}/cmake/checkincludes.cmake)
  list(TRANSFORM files PREPEND ${dir}/ OUTPUT_VARIABLE paths)
  add_custom_command(OUTPUT ${out}/${lib}.includes
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLAYER=${lib} -DSTAMP=${out}/${lib}.includes
      -P ${script}
    DEPENDS ${paths} ${script}
    COMMENT "Checking that the includes of ${lib}/ stay in their directories"
    VERBATIM)
  add_custom_target(layer_${lib}_includes DEPENDS ${out}/${lib}.includes)
  add_dependencies(${lib} layer_${lib}_includes)

  set(units "")
  foreach(h ${files})
    if(h MATCHES "\\.h$" AND NOT h MATCHES "_impl\\.h$")
      set(unit ${out}/headers/${lib}/${h}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${lib}/${h}\"\n")
      list(APPEND units ${unit})
    endif()
  endforeach()
  if(units)
    # The library's own include path, definitions and options, without a
    # link to it (the library waits for this target, not the other way).
    add_library(layer_${lib}_headers OBJECT ${units})
    target_include_directories(layer_${lib}_headers PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    target_compile_definitions(layer_${lib}_headers PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
    target_compile_options(layer_${lib}_headers PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS>)
    add_dependencies(${lib} layer_${lib}_headers)
  endif()
endfunction()
