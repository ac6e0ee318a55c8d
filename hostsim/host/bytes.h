// Fields of the host model, read and written as the host lays them: at any alignment, through
// memcpy. Without a type a field is a 64-bit word; a typed form wants its type spelled out
// (put<uint32_t>(...)), so a literal argument never picks the width of what is written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// A field at a pointer, at a host address, or at an offset into an object.
template <typename T = uint64_t> inline T get(const void* at) {
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}
template <typename T = uint64_t> inline T get(uint64_t at) {
    return get<T>(reinterpret_cast<const void*>(at));
}
template <typename T = uint64_t> inline T get(const uint8_t* o, size_t off) {
    return get<T>(static_cast<const void*>(o + off));
}
inline float getf(const uint8_t* o, size_t off) { return get<float>(o, off); }

template <typename T> inline void put(void* at, std::type_identity_t<T> v) {
    memcpy(at, &v, sizeof v);
}
template <typename T> inline void put(uint8_t* o, size_t off, std::type_identity_t<T> v) {
    put<T>(static_cast<void*>(o + off), v);
}
inline void put(void* at, uint64_t v) { put<uint64_t>(at, v); }
inline void put(uint64_t at, uint64_t v) { put<uint64_t>(reinterpret_cast<void*>(at), v); }
inline void put(uint8_t* o, size_t off, uint64_t v) { put<uint64_t>(o, off, v); }
inline void put32(uint8_t* o, size_t off, uint32_t v) { put<uint32_t>(o, off, v); }
inline void putf(uint8_t* o, size_t off, float v) { put<float>(o, off, v); }
