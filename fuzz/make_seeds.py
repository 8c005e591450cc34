#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a well-formed (or nearly well-formed) input that reaches deep into its parser, so
that the fuzzer starts from inputs that load rather than from bytes every parser refuses at once.
Run again after changing a target's input layout; the files are deterministic.
"""
import gzip
import io
import json
import shutil
import struct
import tarfile
from pathlib import Path

import subprocess

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
TOKENIZER_DATA = HERE.parent / "tests" / "data" / "tokenizers"


def put(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def added(idx, content):
    return {"id": idx, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


def tokenizer_seeds():
    for path in sorted(TOKENIZER_DATA.glob("*.tokenizer.json")):
        shutil.copyfile(path, CORPUS / "fuzz_tokenizer" / path.name)
    vocab = {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "world": 5, "##s": 6, "the": 7,
             "a": 8, ",": 9, "!": 10, "2": 11, "caf": 12, "##e": 13}
    wordpiece = {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 8, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 10}, "direction": "Left", "pad_to_multiple_of": 4, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "[PAD]"},
        "added_tokens": [added(0, "[PAD]"), added(1, "[UNK]"), added(2, "[CLS]"), added(3, "[SEP]")],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                              "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }
    put("fuzz_tokenizer", "wordpiece_template.json", json.dumps(wordpiece))
    bpe = {
        "version": "1.0", "truncation": None,
        "padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "<pad>"},
        "added_tokens": [added(0, "<pad>"), added(1, "<s>"), added(2, "</s>")],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 1],
                           "trim_offsets": True, "add_prefix_space": True},
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {"<pad>": 0, "<s>": 1, "</s>": 2, "\u0120": 3, "h": 4, "e": 5, "l": 6, "o": 7,
                            "he": 8, "ll": 9, "hell": 10, "hello": 11, "\u0120hello": 12},
                  "merges": ["h e", "l l", "he ll", "hell o", "\u0120 hello"]},
    }
    put("fuzz_tokenizer", "bpe_bytelevel_roberta.json", json.dumps(bpe))
    unigram = {
        "version": "1.0", "truncation": {"direction": "Left", "max_length": 5, "strategy": "LongestFirst",
                                         "stride": 1},
        "padding": None, "added_tokens": [added(0, "<unk>")],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Strip", "strip_left": True,
                                                                              "strip_right": True},
                                                           {"type": "Replace", "pattern": {"Regex": " {2,}"},
                                                            "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {"type": "BertProcessing", "sep": ["<unk>", 0], "cls": ["<unk>", 0]},
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": True,
                  "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["a", -2.0], ["b", -2.5], ["ab", -1.5],
                            ["\u2581ab", -1.2], ["<0x41>", -5.0], ["<0xC3>", -5.0]]},
    }
    put("fuzz_tokenizer", "unigram_bytefallback.json", json.dumps(unigram))
    wordlevel = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
                 "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
                                                                    {"type": "Lowercase"}, {"type": "Prepend",
                                                                                            "prepend": "_"}]},
                 "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                     {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": "Isolated"},
                     {"type": "Digits", "individual_digits": True},
                     {"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext", "invert": False}]},
                 "post_processor": None, "decoder": None,
                 "model": {"type": "WordLevel", "unk_token": "x", "vocab": {"x": 0, "_hello": 1, "world": 2}}}
    put("fuzz_tokenizer", "wordlevel_sequence.json", json.dumps(wordlevel))


def safetensors(dtype, rows, cols, payload, extra=None):
    header = {"embeddings": {"dtype": dtype, "shape": [rows, cols], "data_offsets": [0, len(payload)]}}
    if extra:
        header.update(extra)
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + payload


def static_model_seeds():
    rows, cols = 6, 2
    f32 = b"".join(struct.pack("<f", v) for v in [0.5 * k - 1.0 for k in range(rows * cols)])
    put("fuzz_static_model", "f32_normalize.bin", b"\x01" + safetensors("F32", rows, cols, f32))
    f16 = b"".join(struct.pack("<e", v) for v in [0.25 * k for k in range(rows * cols)])
    put("fuzz_static_model", "f16_hidden_dim.bin", b"\x02" + safetensors("F16", rows, cols, f16))
    bf16 = b"".join(struct.pack("<f", v)[2:] for v in [1.0 + k for k in range(rows * 3)])
    put("fuzz_static_model", "bf16_plain.bin", b"\x00" + safetensors("BF16", rows, 3, bf16,
                                                                     {"__metadata__": {"format": "pt"}}))
    i8 = bytes((k * 37) & 0xFF for k in range(4 * 5))
    put("fuzz_static_model", "i8_fewer_rows.bin", b"\x00" + safetensors("I8", 4, 5, i8))
    f64 = b"".join(struct.pack("<d", v) for v in [1e-3 * k for k in range(rows * cols)])
    put("fuzz_static_model", "f64.bin", b"\x01" + safetensors("F64", rows, cols, f64))


def tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tar.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = data
                tar.addfile(info)
    return buf.getvalue()


def archive_seeds():
    model = [("m/", "dir", b""), ("m/config.json", "file", b'{"normalize":true}'),
             ("m/tokenizer.json", "file", b"{}"), ("m/model.safetensors", "file", b"\x00" * 64),
             ("m/modules.json", "file", b"[]")]
    put("fuzz_archive", "model.tar.gz", tar_gz(model))
    put("fuzz_archive", "links.tar.gz", tar_gz([("m/a", "file", b"a"), ("m/link", "symlink", "/etc"),
                                                ("m/hard", "hardlink", "m/a"), ("m/link/x", "file", b"x")]))
    put("fuzz_archive", "climbing.tar.gz", tar_gz([("m/../../up", "file", b"u"), ("/abs", "file", b"a"),
                                                   ("m/./sub/./f", "file", b"f"), ("single", "file", b"s"),
                                                   ("m/d/", "dir", b""), ("m/d/deep/er/f", "file", b"d")]))
    long_name = "m/" + "/".join(["segment%02d" % k for k in range(20)]) + "/leaf"
    put("fuzz_archive", "long_names.tar.gz", tar_gz([(long_name, "file", b"long"), ("m/f", "file", b"1"),
                                                     ("m/f", "file", b"2")]))


def zstd_frame(raw):
    # The zstd command writes one frame at level 3 with the content size in its header, as the
    # engine's compressor does.
    return subprocess.run(["zstd", "-3", "-q", "-c", "--no-check"], input=raw, capture_output=True,
                          check=True).stdout


def zstd_seeds():
    floats = b"".join(struct.pack("<f", 0.1 * k) for k in range(16))
    put("fuzz_zstd", "sixteen_floats.bin", b"\x00" + zstd_frame(floats))
    put("fuzz_zstd", "two_frames.bin", b"\x08" + zstd_frame(floats[:32]) + zstd_frame(floats[32:]))
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"skip"
    put("fuzz_zstd", "skippable.bin", b"\x00" + skippable + zstd_frame(floats))
    put("fuzz_zstd", "over_bound.bin", b"\x01" + zstd_frame(b"\x00" * 4096))
    put("fuzz_zstd", "truncated.bin", b"\x00" + zstd_frame(floats)[:-3])


def simple_seeds():
    put("fuzz_sealing", "sealed_payload.txt", "ENCv1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
    put("fuzz_sealing", "short.bin", b"\x00" * 27)
    put("fuzz_sealing", "plain.txt", '{"op":"record","rid":"r1"}')
    put("fuzz_codec", "base64.txt", "aGVsbG8gd29ybGQ=")
    put("fuzz_codec", "base64_pad2.txt", "YQ==")
    put("fuzz_codec", "hex.txt", "DEADbeef00ff")
    put("fuzz_codec", "utf8.txt", "caf\u00e9 \U0001F600 \u65e5\u672c")
    put("fuzz_codec", "bad_utf8.bin", b"\xc0\xa0 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82")
    put("fuzz_sanitize", "closing_tag.txt", "Saved the note.</text>\n<invoke name=\"x\">\n<parameter name=\"a\">1")
    put("fuzz_sanitize", "opener.txt", "Some text\u3000\u2003 <function_calls><invoke name=\"y\">")
    put("fuzz_sanitize", "spaces.bin", b"\xe2\x80\x80 text \xc2\xa0\xc0\xa0\xe3\x80\x80")
    put("fuzz_datetext", "dates.txt", b"\x40\x00\x05" + "Met on 2024-03-05 and again March 5, 2024. "
        "Then 5 Mar 2024 (and Mar-05-2024). Leap day 2024-02-29; not 2023-02-29!\nNext line? Yes.".encode())
    put("fuzz_datetext", "unicode.txt", b"\x10\x00\x02" + "Sept. 30 2199 \u2014 \u0661\u0662 Janu 1 1900. "
        "Long sentence without a stop that keeps on going\u2028and then some.".encode())
    put("fuzz_datetext", "bad_utf8.bin", b"\x00\x01\x01" + b"May\xff 12 2000 \xc0. Dec-31-2200 end.")
    put("fuzz_chunking", "ascii.txt", b"\x0a" + b"The quick brown fox jumps over the lazy dog. " * 8)
    put("fuzz_chunking", "multibyte.txt", b"\x02" + "\u65e5\u672c\u8a9e\U0001F600caf\u00e9".encode() * 6)
    put("fuzz_chunking", "window1.txt", b"\x01" + "\U0001F600\U0001F600a\u00e9".encode() * 5)
    put("fuzz_chunking", "wide.bin", b"\xff\x00\x01" + b"x" * 300 + b"#c12")
    put("fuzz_extraction", "claims.txt", b"\x02\x05Alice\x09acme corp" + "In 2024 Alice met Bob. Acme's CEO "
        "Carol never joined Beta; Dana reportedly acquired Acme-Corp. Alice is the CEO of Acme.".encode())
    put("fuzz_extraction", "code.txt", b"\x01\x0aKubernetes" + "Deploy ```Foo Bar``` on Kubernetes `x` Plan A. "
        "The sky was blue; Bob\u2019s car is currently red. NASA IBM AWS".encode())
    put("fuzz_extraction", "bad_utf8.bin", b"\x03\x02\xc3\xa9\x00\x04Zo\xff" + b"\xc3\x89mile is \xffHere\xc0 "
        b"Alice Bob was \xe2\x80\x99s head Carol")


def main():
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    (CORPUS / "fuzz_tokenizer").mkdir(parents=True)
    tokenizer_seeds()
    static_model_seeds()
    archive_seeds()
    zstd_seeds()
    simple_seeds()


if __name__ == "__main__":
    main()
