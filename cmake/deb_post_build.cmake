# CPack post-build script (CPACK_POST_BUILD_SCRIPTS): libnarvo1 runs
# ldconfig by its trigger alone, as Debian's library packages do. CPack
# writes a postinst and a postrm calling ldconfig for every library under
# /usr/lib; they are taken out of the package (dpkg-deb), which keeps
# everything else as it is.
cmake_minimum_required(VERSION 3.20)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(deb MATCHES "/libnarvo1_[^/]*\\.deb$")
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
  endif()
endforeach()
