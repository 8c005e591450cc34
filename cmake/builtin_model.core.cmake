# The built-in model's files are carried in the core's read-only data by an assembler
# .incbin (src/embedder/builtin_model.S); the assembler looks them up in data/.
set(VELMORADB_BUILTIN_MODEL_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/data/model.safetensors
  ${CMAKE_CURRENT_SOURCE_DIR}/data/tokenizer.json
  ${CMAKE_CURRENT_SOURCE_DIR}/data/config.json
  ${CMAKE_CURRENT_SOURCE_DIR}/data/modules.json)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/embedder/builtin_model.S PROPERTIES
  COMPILE_OPTIONS "-Wa,-I${CMAKE_CURRENT_SOURCE_DIR}/data"
  OBJECT_DEPENDS "${VELMORADB_BUILTIN_MODEL_FILES}")
