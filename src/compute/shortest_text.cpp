// The shortest decimal text of binary32 values (see shortest_text.h).
#include "shortest_text.h"

#include <charconv>
#include <system_error>

namespace zovudaveviv {

void append_shortest(std::string& out, std::span<const float> row, char separator) {
  // The longest shortest form is 15 characters ("-1.1754944e-38").
  char digits[32];
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(separator);
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, row[i]);
    out.append(digits, written.ptr);
  }
}

}  // namespace zovudaveviv
