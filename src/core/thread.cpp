#include "core/thread.h"

#include <pthread.h>

int zov_thread_start(void* (*fn)(void*), void* arg) {
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) return -1;
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &a, fn, arg);
    pthread_attr_destroy(&a);
    return rc == 0 ? 0 : -1;
}
