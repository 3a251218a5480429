// SDL game-controller mapping strings: the names SDL gives their fields, and the splitting of a
// string into its binding fields.
//
// Plain C++ without the Python API, so that controller's get_mapping and the fuzz target under
// fuzz/ run the very same code.
#ifndef GORLIX_MAPPING_H
#define GORLIX_MAPPING_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

namespace gorlix {

// The names SDL gives the fields of a mapping, shortest first (a line a length), so that the names
// of one length are found among a handful.
// clang-format off
inline constexpr std::string_view MAPPING_NAMES[] = {
    "a", "b", "x", "y",
    "crc",
    "back", "dpup", "hint",
    "start", "leftx", "lefty", "guide", "misc1",
    "dpdown", "dpleft", "rightx", "righty",
    "dpright", "paddle1", "paddle2", "paddle3", "paddle4",
    "platform", "touchpad",
    "leftstick",
    "rightstick",
    "lefttrigger",
    "leftshoulder", "righttrigger",
    "rightshoulder",
};
// clang-format on
inline constexpr std::size_t MAPPING_NAME_COUNT = std::size(MAPPING_NAMES);
inline constexpr std::size_t MAPPING_NAME_LONGEST = MAPPING_NAMES[MAPPING_NAME_COUNT - 1].size();

static_assert(std::is_sorted(std::begin(MAPPING_NAMES), std::end(MAPPING_NAMES),
                             [](std::string_view a, std::string_view b) {
                                 return a.size() < b.size();
                             }),
              "mapping names must be sorted by length");

// mapping_name_starts[n]: the index of the first name of length n or more.
inline constexpr auto mapping_name_starts = [] {
    std::array<std::size_t, MAPPING_NAME_LONGEST + 2> starts{};
    std::size_t i = 0;
    for (std::size_t n = 0; n < starts.size(); n++) {
        while (i < MAPPING_NAME_COUNT && MAPPING_NAMES[i].size() < n) {
            i++;
        }
        starts[n] = i;
    }
    return starts;
}();

// The index in MAPPING_NAMES of a field name of `length` bytes (not NUL-terminated, at least one),
// or -1 for a name SDL does not give.
inline int mapping_name_index(const char *text, std::size_t length)
{
    if (length > MAPPING_NAME_LONGEST) {
        return -1;
    }
    for (std::size_t i = mapping_name_starts[length]; i < mapping_name_starts[length + 1]; i++) {
        const char *name = MAPPING_NAMES[i].data();
        if (name[0] == text[0] && std::memcmp(name, text, length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Calls field(key, key_length, value, value_length) for each binding of the NUL-terminated text,
// in order, and stops with false as soon as field returns false. The text is only read, never
// written: a run of commas is one separator; colons before a key are passed over; the key runs to
// the next colon and the value is the rest of the field, further colons included. Fields with no
// colon after the key or an empty value yield nothing, which drops the GUID and name fields too.
// Key and value are never empty.
template <class F>
bool split_mapping(const char *text, F &&field)
{
    for (const char *start = text; *start != '\0';) {
        const char *end = start + std::strcspn(start, ",");
        const char *key = start;
        start = *end == ',' ? end + 1 : end;
        while (key < end && *key == ':') {
            key++;
        }
        auto *colon =
            static_cast<const char *>(std::memchr(key, ':', static_cast<std::size_t>(end - key)));
        if (colon == nullptr || colon + 1 == end) {
            continue;
        }
        if (!field(key, static_cast<std::size_t>(colon - key), colon + 1,
                   static_cast<std::size_t>(end - colon - 1))) {
            return false;
        }
    }
    return true;
}

}  // namespace gorlix

#endif  // GORLIX_MAPPING_H
