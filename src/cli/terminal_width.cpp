#include "cli/terminal_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "base/utf8.h"

namespace netdrift::cli {

namespace {

struct Range {
  char32_t first, last;
};

// The blocks of wide characters that names and this program's own texts meet: CJK, Hangul,
// kana, fullwidth forms and the emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

bool inRanges(char32_t rune, const Range* begin, const Range* end) {
  for (const Range* r = begin; r != end; ++r)
    if (rune >= r->first && rune <= r->last) return true;
  return false;
}

size_t runeColumns(char32_t rune) {
  if (rune < 0x300) return 1;
  if (inRanges(rune, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  return inRanges(rune, std::begin(kWide), std::end(kWide)) ? 2 : 1;
}

// One character of a text: its bytes and its columns.
struct Cell {
  std::string_view bytes;
  size_t columns;
};

std::vector<Cell> cellsOf(std::string_view text) {
  std::vector<Cell> cells;
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t n = base::decodeRune(text.substr(i), rune);
    const size_t len = n > 0 ? n : 1;
    cells.push_back({text.substr(i, len), n > 0 ? runeColumns(rune) : 1});
    i += len;
  }
  return cells;
}

constexpr std::string_view kEllipsis = "…";  // one column

}  // namespace

size_t terminalColumns(std::string_view text) {
  size_t width = 0;
  for (const Cell& c : cellsOf(text)) width += c.columns;
  return width;
}

std::string fitName(std::string_view name, size_t columns) {
  const std::vector<Cell> cells = cellsOf(name);
  size_t width = 0;
  for (const Cell& c : cells) width += c.columns;
  if (width <= columns) return std::string(name);
  if (columns == 0) return {};
  // The end gets the smaller half: a name's start tells most, its end the extension.
  const size_t room = columns - 1;
  const size_t tailRoom = room / 2;
  size_t tailWidth = 0, tailStart = cells.size();
  while (tailStart > 0 && tailWidth + cells[tailStart - 1].columns <= tailRoom) tailWidth += cells[--tailStart].columns;
  std::string out;
  size_t headWidth = 0;
  for (size_t i = 0; i < tailStart && headWidth + cells[i].columns <= room - tailWidth; ++i) {
    out += cells[i].bytes;
    headWidth += cells[i].columns;
  }
  out += kEllipsis;
  for (size_t i = tailStart; i < cells.size(); ++i) out += cells[i].bytes;
  return out;
}

size_t stderrColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace netdrift::cli
