// The shortest decimal text of binary32 values.
//
// Each value is written with the fewest significant digits that read back
// (as binary32, or as binary64 then narrowed to binary32) to the very same
// value, which is at most 9 digits instead of the 17 a binary64 repr needs.
// The text is std::to_chars' shortest form: plain digits or an exponent,
// whichever is shorter ("0.25", "1e-05", "-0"); finite values only reach
// it from the int8 files, but NaN and infinities are written "nan"/"inf".
#pragma once

#include <span>
#include <string>

namespace zovudaveviv {

// Appends the values of `row` to `out`, `separator` between them.
void append_shortest(std::string& out, std::span<const float> row, char separator);

}  // namespace zovudaveviv
