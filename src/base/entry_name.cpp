/*
 * Judges a single path component by length first, then by content, so an overlong name holding a
 * slash is TooLong.
 */
#include "base/entry_name.h"

namespace netdrift::base {

EntryNameVerdict checkEntryName(std::string_view name) {
  // Bytes, not characters: 86 three-byte characters make 258 and fail.
  if (name.size() > kMaxEntryNameBytes) return EntryNameVerdict::TooLong;
  if (name.empty() || name == "." || name == "..") return EntryNameVerdict::Refused;
  if (name.find('/') != std::string_view::npos) return EntryNameVerdict::Refused;
  if (name.find_first_of(kRefusedNameCharacters) != std::string_view::npos) return EntryNameVerdict::Refused;
  return EntryNameVerdict::Accepted;
}

}  // namespace netdrift::base
