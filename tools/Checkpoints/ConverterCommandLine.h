#pragma once
// What the converters' command lines share.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace checkpoints {

// The positional arguments of a converter: --help answers with `usage` (whose first line is
// "usage: <program> …"), --verbose switches the stage lines on, a count of arguments not among
// `counts` gets that first line on standard error and exit status 2, an empty argument (each names
// a file or folder) is refused with it too, and the last argument, the output, is refused when it
// starts with "-".
std::vector<std::string> converterArguments(int argc, char** argv, std::string_view usage,
                                            std::initializer_list<size_t> counts);

}  // namespace checkpoints
