// The built-in model's four files, byte for byte, in the module's read-only data. The
// assembler finds them through the include path that cmake/builtin_model.core.cmake adds
// (the repository's data/ folder). Each blob is followed by an end label; the C++ side
// takes its size from the pair.

#define BLOB(sym, file)        \
  .globl sym;                  \
  .hidden sym;                 \
  .globl sym##_end;            \
  .hidden sym##_end;           \
  .balign 16;                  \
sym:                           \
  .incbin file;                \
sym##_end:                     \
  .byte 0

  .section .rodata.velmoradb_builtin_model, "a"
BLOB(velmoradb_builtin_model_safetensors, "model.safetensors")
BLOB(velmoradb_builtin_tokenizer_json, "tokenizer.json")
BLOB(velmoradb_builtin_config_json, "config.json")
BLOB(velmoradb_builtin_modules_json, "modules.json")

  .section .note.GNU-stack, "", @progbits
