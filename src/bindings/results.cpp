// Result builders; see results.h.
//
// Owns: the list of int8 values and the score-map dict, and the interned
// key texts of result dicts.  May not touch: binding and conversions.
#include "results.h"

#include <cstring>

namespace zovudaveviv::py {

Owned to_python(std::span<const std::int8_t> values, Int8Objects* ints) {
  ListBuilder list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    list.set(i, Owned::ref(ints->get(values[i])));
  }
  return list.finish();
}

Owned to_python(const ScoreMap& map) {
  Owned dict = checked(PyDict_New());
  for (const auto& [key, value] : map) {
    Owned k = to_python(key);
    Owned v = to_python(value);
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return Owned();
  }
  return dict;
}

Owned result_key(const char* text) {
  struct Entry {
    const char* text;
    PyObject* key;
  };
  static std::array<Entry, 32> keys{};
  static std::size_t used = 0;
  // Callers pass literals, so the same text nearly always comes at the same
  // address: every address is tried before any text is compared.
  for (std::size_t i = 0; i < used; ++i) {
    if (keys[i].text == text) return Owned::ref(keys[i].key);
  }
  for (std::size_t i = 0; i < used; ++i) {
    if (std::strcmp(keys[i].text, text) == 0) return Owned::ref(keys[i].key);
  }
  Owned key = checked(PyUnicode_InternFromString(text));
  if (used < keys.size()) keys[used++] = Entry{text, Owned::ref(key.get()).release()};
  return key;
}

}  // namespace zovudaveviv::py
