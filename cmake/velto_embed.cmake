# Stores a file's bytes in the program: generates a C++ source that defines
#   std::span<const std::uint8_t> <ns>::<function>()
# over a constant array of the file's contents. The source is regenerated
# when the file changes.
function(velto_embed_file out_var input ns function)
  get_filename_component(name ${input} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DNS=${ns} -DFUNCTION=${function}
            -P ${CMAKE_SOURCE_DIR}/cmake/velto_embed_run.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/velto_embed_run.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
