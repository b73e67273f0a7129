// The names the cloud service takes for one entry of its tree, for the client to refuse a name
// before sending any byte under it and for the emulator to refuse the same ones.
#pragma once

#include <cstddef>
#include <string_view>

namespace netdrift::base {

// The longest name, in bytes, as a Linux file system allows one.
inline constexpr std::size_t kMaxEntryNameBytes = 255;
// The characters no name on the service may hold, beside the slash.
inline constexpr std::string_view kRefusedNameCharacters = "\\:*?\"<>|";

enum class EntryNameVerdict {
  Accepted,
  TooLong,  // over kMaxEntryNameBytes
  Refused,  // empty, "." or "..", or holding a slash or a refused character
};

EntryNameVerdict checkEntryName(std::string_view name);

}  // namespace netdrift::base
