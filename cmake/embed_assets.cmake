# quorvex_embed_assets(<target> <dir>)
# Compiles the files directly inside <dir> into <target> as byte arrays
# behind quorvex::app::assets::Embedded() (app/assets.h). The file list is
# part of the generating command, so adding or removing a file regenerates
# the source as surely as editing one does.
function(quorvex_embed_assets target dir)
  file(GLOB paths LIST_DIRECTORIES false CONFIGURE_DEPENDS ${dir}/*)
  list(SORT paths)
  set(names "")
  foreach(p IN LISTS paths)
    get_filename_component(n ${p} NAME)
    list(APPEND names ${n})
  endforeach()
  string(REPLACE ";" "|" joined "${names}")
  set(out ${PROJECT_BINARY_DIR}/generated/${target}_assets.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DNAMES=${joined} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets_gen.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/cmake/embed_assets_gen.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
