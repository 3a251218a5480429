// libFuzzer target for gorlix::split_mapping, the splitter behind
// Controller.get_mapping.
//
// Each input, cut at its first NUL, is split once by split_mapping and once by
// a plain strtok_r splitter on a copy; the two must find the same fields at
// the same offsets, and split_mapping must stop exactly where its callback
// asks. Any difference aborts with a description of both results.
// Built and run by tools/fuzz.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mapping.h"

namespace {

// A binding as offsets into the text, so that both splitters can be compared
// even though one works on a copy.
struct Field {
    std::size_t key;
    std::size_t key_length;
    std::size_t value;
    std::size_t value_length;

    bool operator==(const Field &) const = default;
};

// The reference: tokenize a writable copy at commas (strtok_r merges runs of
// them and yields no empty token), skip leading colons, cut at the first colon.
std::vector<Field> reference_split(const char *text, std::size_t length)
{
    std::vector<char> copy(text, text + length + 1);
    char *base = copy.data();
    std::vector<Field> fields;
    char *save = nullptr;
    for (char *token = strtok_r(base, ",", &save); token != nullptr;
         token = strtok_r(nullptr, ",", &save)) {
        char *key = token + std::strspn(token, ":");
        char *colon = std::strchr(key, ':');
        if (colon == nullptr || colon[1] == '\0') {
            continue;
        }
        fields.push_back({static_cast<std::size_t>(key - base),
                          static_cast<std::size_t>(colon - key),
                          static_cast<std::size_t>(colon + 1 - base), std::strlen(colon + 1)});
    }
    return fields;
}

void print_fields(const char *label, const std::vector<Field> &fields)
{
    std::fprintf(stderr, "%s: %zu fields\n", label, fields.size());
    for (const Field &f : fields) {
        std::fprintf(stderr, "  key @%zu+%zu, value @%zu+%zu\n", f.key, f.key_length, f.value,
                     f.value_length);
    }
}

[[noreturn]] void fail(const char *what, const char *text, const std::vector<Field> &expected,
                       const std::vector<Field> &got)
{
    std::fprintf(stderr, "split_mapping: %s\ninput (%zu bytes): \"%s\"\n", what, std::strlen(text),
                 text);
    print_fields("reference", expected);
    print_fields("split_mapping", got);
    std::abort();
}

// Runs split_mapping, recording each field, and has the callback refuse the
// field numbered stop_at (none when stop_at is at least the field count).
// Returns what split_mapping returned.
bool run_split(const char *text, std::size_t length, std::size_t stop_at, std::vector<Field> &got)
{
    return gorlix::split_mapping(text, [&](const char *key, std::size_t key_length,
                                           const char *value, std::size_t value_length) {
        // Offsets are only meaningful for pointers into the text.
        if (key < text || value < key || value + value_length > text + length) {
            std::fprintf(stderr, "split_mapping: field outside the text\n");
            std::abort();
        }
        got.push_back({static_cast<std::size_t>(key - text), key_length,
                       static_cast<std::size_t>(value - text), value_length});
        return got.size() - 1 != stop_at;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An exactly sized heap copy: ASan then sees any read past the terminator.
    std::vector<char> buffer(size + 1, '\0');
    std::copy_n(data, size, buffer.begin());
    const char *text = buffer.data();
    const std::size_t length = std::strlen(text);
    const std::vector<char> before = buffer;

    const std::vector<Field> expected = reference_split(text, length);

    std::vector<Field> got;
    if (!run_split(text, length, SIZE_MAX, got)) {
        fail("returned false although every callback returned true", text, expected, got);
    }
    if (got != expected) {
        fail("fields differ", text, expected, got);
    }

    // Stop at a field the input picks (or at none): split_mapping must call no
    // callback after the refusing one and report the stop.
    const std::size_t stop_at = size % (expected.size() + 1);
    std::vector<Field> partial;
    const bool complete = run_split(text, length, stop_at, partial);
    const std::size_t seen = stop_at < expected.size() ? stop_at + 1 : expected.size();
    if (complete != (stop_at >= expected.size()) || partial.size() != seen
        || !std::equal(partial.begin(), partial.end(), expected.begin())) {
        fail("stop on a refusing callback", text, expected, partial);
    }

    if (buffer != before) {
        fail("wrote into the text", text, expected, got);
    }
    return 0;
}
