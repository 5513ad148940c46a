# cmake -DROOT=DIR -DLAYER=LIB -DSTAMP=FILE -P checkincludes.cmake
#
# Fails, naming each file and include, when a .h or .cpp file under ROOT/LAYER
# includes a name that climbs out of its directory: one with a ".." part, or an
# absolute one. The compiler looks for a quoted name beside the including file
# first, so "../app/shape.h" would be found past the include roots that hold
# the layers apart. Touches STAMP when every include is in order.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${LAYER}/*.h ${ROOT}/${LAYER}/*.cpp)
set(found 0)
foreach(f ${files})
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
      set(name "${CMAKE_MATCH_2}")
      if(name MATCHES "^/" OR name MATCHES "(^|/)\\.\\.(/|$)")
        if(CMAKE_MATCH_1 STREQUAL "<")
          set(written "<${name}>")
        else()
          set(written "\"${name}\"")
        endif()
        message(NOTICE "${f}: #include ${written} climbs out of ${LAYER}/")
        math(EXPR found "${found} + 1")
      endif()
    endif()
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "includes that climb out of ${LAYER}/ (above): a project header is included by its directory (\"base/numio.h\") or from beside the file (\"numio.h\")")
endif()
file(TOUCH ${STAMP})
