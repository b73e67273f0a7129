// How wide a text is on a terminal, and how to make a name fit a number of columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netdrift::cli {

// Terminal columns of `text`: East Asian wide and fullwidth characters take two, combining marks
// and zero-width characters none, everything else one. Bytes that are not UTF-8 count one each,
// as a terminal shows each as a replacement character.
size_t terminalColumns(std::string_view text);

// `name` as it fits in `columns`: whole when it does, else its start and its end around "…", so
// that both the directory and the extension stay in sight. Never splits a character.
std::string fitName(std::string_view name, size_t columns);

// The columns of the terminal on standard error, 0 when it is none or does not say.
size_t stderrColumns();

}  // namespace netdrift::cli
