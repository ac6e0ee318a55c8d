// An in-process stand-in for the host image: a reserved region at a base the test learns, into
// which a test lays instruction words, call sites, vtables, data and callable function thunks.
#pragma once
#include <cstddef>
#include <cstdint>

struct fake_host {
    uint64_t base = 0;
    size_t size = 0;
};

// Maps size bytes (read, write, execute; untouched pages cost nothing) and returns the region.
fake_host fakehost_create(size_t size = 0x7000000);
void fakehost_destroy(fake_host& h);

// Word-level layout. Pages the engine has sealed are made writable again first.
void fakehost_word(const fake_host& h, uint64_t off, uint32_t word);
uint32_t fakehost_read_word(const fake_host& h, uint64_t off);
void fakehost_u64(const fake_host& h, uint64_t off, uint64_t value);
// A BL at site that calls callee (both offsets).
void fakehost_bl(const fake_host& h, uint64_t site, uint64_t callee);
// A host function at off that runs fn with the caller's arguments: PACIASP-led on AArch64 so that
// entry hooks accept it, a plain jump natively. 24 bytes.
void fakehost_thunk(const fake_host& h, uint64_t off, const void* fn);
template <typename F> void fakehost_fn(const fake_host& h, uint64_t off, F* fn) {
    fakehost_thunk(h, off, reinterpret_cast<const void*>(fn));
}
// A copy of the bytes from off, for before-and-after comparisons.
void fakehost_snapshot(const fake_host& h, uint64_t off, void* out, size_t len);
