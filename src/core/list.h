// A fixed list that a core mechanism runs and the wiring defines: entries in their order.
#pragma once
#include <cstddef>

template <class Entry> struct handler_list {
    const Entry* at;
    size_t count;
};

template <class Entry, size_t N> constexpr handler_list<Entry> make_list(const Entry (&a)[N]) {
    return {a, N};
}
