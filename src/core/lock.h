// A scoped lock on a plain pthread mutex. The standard mutex would pull the C++ runtime's
// exception machinery (and a newer C library floor) into the library for its error path.
#pragma once
#include <pthread.h>

struct zov_guard {
    explicit zov_guard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~zov_guard() { pthread_mutex_unlock(&m_); }
    zov_guard(const zov_guard&) = delete;
    zov_guard& operator=(const zov_guard&) = delete;

  private:
    pthread_mutex_t& m_;
};
