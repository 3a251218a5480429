// Splitting of SDL game-controller mapping strings into their binding fields.
//
// Plain C++ without the Python API, so that controller's get_mapping and the
// fuzz target under fuzz/ run the very same splitter.
#ifndef GORLIX_MAPPING_H
#define GORLIX_MAPPING_H

#include <cstddef>
#include <cstring>

namespace gorlix {

// Calls field(key, key_length, value, value_length) for each binding of the
// NUL-terminated text, in order, and stops with false as soon as field returns
// false. The text is only read, never written: a run of commas is one
// separator; colons before a key are passed over; the key runs to the next
// colon and the value is the rest of the field, further colons included.
// Fields with no colon after the key or an empty value yield nothing, which
// drops the GUID and name fields too. Key and value are never empty.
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
        auto *colon = static_cast<const char *>(
            std::memchr(key, ':', static_cast<std::size_t>(end - key)));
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

#endif
