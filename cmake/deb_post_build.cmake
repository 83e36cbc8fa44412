# CPack post-build script (CPACK_POST_BUILD_SCRIPTS) for libnarvo1, which
# gets what Debian's library packages have and CPack does not write:
# - ldconfig runs by the package's trigger alone: CPack writes a postinst
#   and a postrm calling ldconfig for every library under /usr/lib, which
#   are taken out;
# - a symbols file, as liblzma5's: every symbol the library exports, with
#   the version that brought it, the number of its version node (NARVO_1.0:
#   1.0), or the package's own version for NARVO_PRIVATE, the calls of the
#   Python extension of the same build.
# The package is unpacked and built again with dpkg-deb, everything else
# kept as it is.
cmake_minimum_required(VERSION 3.20)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(deb MATCHES "/libnarvo1_[^/]*\\.deb$")
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(GLOB_RECURSE lib ${tree}/usr/lib/libnarvo.so.*.*)
    list(LENGTH lib n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "libnarvo1 holds ${n} libnarvo.so.*.*: ${lib}")
    endif()
    # "value flags section size version name" for each dynamic symbol.
    execute_process(COMMAND objdump -T ${lib} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]+" lines "${table}")
    set(entries "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[0-9a-f]+ [^	]* ([^ 	]+)	[0-9a-f]+[ 	]+([(]?[A-Za-z0-9_.]+[)]?)[ 	]+([^ 	]+)$")
        set(section ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_3})
        string(REGEX REPLACE "[()]" "" node "${CMAKE_MATCH_2}")
        if(NOT section STREQUAL "*UND*" AND node MATCHES "^NARVO_")
          if(node MATCHES "^NARVO_([0-9.]+)$")
            set(since ${CMAKE_MATCH_1})
          else()
            set(since ${CPACK_PACKAGE_VERSION})
          endif()
          list(APPEND entries " ${name}@${node} ${since}")
        endif()
      endif()
    endforeach()
    list(SORT entries)
    list(JOIN entries "\n" entries)
    file(WRITE ${tree}/DEBIAN/symbols
      "libnarvo.so.1 libnarvo1 #MINVER#\n* Build-Depends-Package: libnarvo-dev\n${entries}\n")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
  endif()
endforeach()
