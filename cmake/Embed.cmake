# lw_embed(<name> DIR <dir> SYMBOL <cpp function> [GLOB <pattern>] [DEPENDS <file>...])
#
# Builds a static library <name> that carries every file under <dir> (matching
# GLOB, default "*") inside the program: an assembler file with one .incbin per
# file and a small C++ table. The table is reached through the function named by
# SYMBOL (a fully qualified C++ name such as scheduler::db::migrations::embedded_files),
# declared by its user as
#     std::span<const scheduler::support::EmbeddedFile> SYMBOL();
# The file list is read when the build runs, so a directory written by an earlier
# build step (the console's dist/) is picked up without re-running CMake.
set(LW_EMBED_GEN ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)

function(lw_embed name)
  cmake_parse_arguments(E "" "DIR;SYMBOL;GLOB" "DEPENDS" ${ARGN})
  if(NOT E_GLOB)
    set(E_GLOB "*")
  endif()
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.S)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${E_DIR}/${E_GLOB})
  add_custom_command(
    OUTPUT ${out_s} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DGLOB=${E_GLOB} -DNAME=${name}
            -DSYMBOL=${E_SYMBOL} -DOUT_S=${out_s} -DOUT_CPP=${out_cpp} -P ${LW_EMBED_GEN}
    DEPENDS ${inputs} ${E_DEPENDS} ${LW_EMBED_GEN}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${name} STATIC ${out_s} ${out_cpp})
  target_include_directories(${name} PUBLIC ${LW_INCLUDE_ROOTS})
endfunction()
