// The document codec against pymongo's C codec, in one process: encode and decode of a
// ten-field document of about 200 bytes. The pymongo runs go through `bson.encode` and
// `bson.decode` as a program calls them, and through the C functions beneath them.
// Encode_TarvexSubclass encodes the same fields held by a dict subclass (an
// OrderedDict), which the codec walks through the subclass's own iteration.

#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "module/documents.h"
#include "module/py_ref.h"

namespace {

using tarvex::PyRef;

// Times BSON encoding and decoding of one document through several entry points. main runs this
// script in `__main__` before any benchmark, and its globals are the inputs that the benchmarks
// fetch by name ahead of their timed loops. Each result is destroyed inside its iteration, so the
// figures include freeing it as well as building it.
constexpr const char* SETUP =
    "import sys\n"
    "if '/usr/lib/python3/dist-packages' not in sys.path:\n"
    "    sys.path.append('/usr/lib/python3/dist-packages')\n"
    "import bson\n"
    "from bson.codec_options import DEFAULT_CODEC_OPTIONS\n"
    "document = {\n"
    "    'name': 'Ada Lovelace', 'email': 'ada@example.org', 'age': 36, 'score': 97.25,\n"
    "    'active': True, 'visits': 2**40, 'note': None,\n"
    "    'tags': ['mathematics', 'poetry'],\n"
    "    'address': {'city': 'London', 'number': 12},\n"
    "    'blob': bytes(range(12)),\n"
    "}\n"
    "import collections\n"
    "ordered = collections.OrderedDict(document)\n"
    "stored = bson.encode(document)\n"
    "if not bson.has_c():\n"
    "    raise SystemExit('pymongo without its C extension (python3-bson-ext)')\n";

// Returns a new reference that the caller must release, or null with a Python error set when the
// name is missing. The module reference itself is borrowed, so nothing is released for it.
PyObject* main_name(const char* name) {
  return PyObject_GetAttrString(PyImport_AddModule("__main__"), name);
}

std::vector<uint8_t> stored_bytes() {
  PyRef stored(main_name("stored"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(stored.get(), &data, &size);
  // Copies the bytes because data points into the Python object. The explicit size keeps the zero
  // bytes that BSON contains.
  return std::vector<uint8_t>(data, data + size);
}

void Encode_Tarvex(benchmark::State& state) {
  PyRef document(main_name("document"));
  for (auto _ : state) {
    auto bytes = tarvex::encode_document(document.get());
    benchmark::DoNotOptimize(bytes);
  }
}

void Encode_TarvexSubclass(benchmark::State& state) {
  PyRef document(main_name("ordered"));
  for (auto _ : state) {
    auto bytes = tarvex::encode_document(document.get());
    benchmark::DoNotOptimize(bytes);
  }
}

void Encode_PymongoEncode(benchmark::State& state) {
  PyRef document(main_name("document"));
  PyRef bson(PyImport_ImportModule("bson"));
  // Looked up once before the loop, so the iterations time the call and not the import or
  // attribute lookup.
  PyRef encode(PyObject_GetAttrString(bson.get(), "encode"));
  for (auto _ : state) {
    PyRef bytes(PyObject_CallFunctionObjArgs(encode.get(), document.get(), nullptr));
    benchmark::DoNotOptimize(bytes.get());
  }
}

void Encode_PymongoC(benchmark::State& state) {
  PyRef document(main_name("document"));
  PyRef options(main_name("DEFAULT_CODEC_OPTIONS"));
  PyRef bson(PyImport_ImportModule("bson"));
  PyRef encode(PyObject_GetAttrString(bson.get(), "_dict_to_bson"));
  for (auto _ : state) {
    // Py_False turns key checking off, which is also the default of `bson.encode`, so both pymongo
    // encode runs do the same work.
    PyRef bytes(PyObject_CallFunctionObjArgs(encode.get(), document.get(), Py_False, options.get(), nullptr));
    benchmark::DoNotOptimize(bytes.get());
  }
}

void Decode_Tarvex(benchmark::State& state) {
  // The copy into a vector is made once, outside the timing.
  const std::vector<uint8_t> stored = stored_bytes();
  for (auto _ : state) {
    auto document = tarvex::decode_document(stored);
    benchmark::DoNotOptimize(document);
  }
}

void Decode_PymongoDecode(benchmark::State& state) {
  PyRef stored(main_name("stored"));
  PyRef bson(PyImport_ImportModule("bson"));
  PyRef decode(PyObject_GetAttrString(bson.get(), "decode"));
  for (auto _ : state) {
    PyRef document(PyObject_CallFunctionObjArgs(decode.get(), stored.get(), nullptr));
    benchmark::DoNotOptimize(document.get());
  }
}

void Decode_PymongoC(benchmark::State& state) {
  PyRef stored(main_name("stored"));
  PyRef options(main_name("DEFAULT_CODEC_OPTIONS"));
  PyRef bson(PyImport_ImportModule("bson"));
  PyRef decode(PyObject_GetAttrString(bson.get(), "_bson_to_dict"));
  for (auto _ : state) {
    PyRef document(PyObject_CallFunctionObjArgs(decode.get(), stored.get(), options.get(), nullptr));
    benchmark::DoNotOptimize(document.get());
  }
}

// Registration happens during static initialization, before the interpreter exists; the bodies run
// only from RunSpecifiedBenchmarks.
BENCHMARK(Encode_Tarvex);
BENCHMARK(Encode_TarvexSubclass);
BENCHMARK(Encode_PymongoEncode);
BENCHMARK(Encode_PymongoC);
BENCHMARK(Decode_Tarvex);
BENCHMARK(Decode_PymongoDecode);
BENCHMARK(Decode_PymongoC);

}  // namespace

int main(int argc, char** argv) {
  // Zero skips Python's signal handlers, so Ctrl-C keeps its default effect of ending the process.
  Py_InitializeEx(0);
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyRef code(Py_CompileString(SETUP, "<bench>", Py_file_input));
  // Globals and locals are the same dict, so the script's top-level names become attributes of
  // `__main__`. A failed compile passes on as null, and one check covers both failures.
  PyRef done(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
  if (!done) {
    // For the script's SystemExit, PyErr_Print prints the message and exits the process itself;
    // other errors print a traceback and reach the return below.
    PyErr_Print();
    return EXIT_FAILURE;
  }
  std::printf("document: %zu bytes of BSON\n", stored_bytes().size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
