// Dispatch, as far as the bridges use it: the global concurrent queues,
// asynchronous submission, counting semaphores and relative times.
//
// Written from Apple's reference pages for Dispatch (dispatch_get_global_queue,
// dispatch_async, dispatch_semaphore_create, dispatch_semaphore_signal,
// dispatch_semaphore_wait, dispatch_time, DISPATCH_TIME_NOW,
// OS_dispatch_queue_global), not copied from any header. With Objective-C
// and ARC, dispatch objects are Objective-C objects whose protocols the
// reference pages list; ARC retains and releases them.
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <stdint.h>

#include <Foundation/Foundation.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// https://developer.apple.com/documentation/dispatch/dispatchobject
@protocol OS_dispatch_object <NSObject>
@end
// https://developer.apple.com/documentation/dispatch/dispatchqueue
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
// https://developer.apple.com/documentation/dispatch/dispatch_queue_global_t
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end
// https://developer.apple.com/documentation/dispatch/dispatchsemaphore
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end

// https://developer.apple.com/documentation/dispatch/dispatch_queue_t
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
// https://developer.apple.com/documentation/dispatch/dispatch_queue_global_t
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;
// https://developer.apple.com/documentation/dispatch/dispatch_semaphore_t
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
// https://developer.apple.com/documentation/dispatch/dispatch_block_t
typedef void (^dispatch_block_t)(void);

// Nanoseconds on the clock that dispatch_time counts from.
// https://developer.apple.com/documentation/dispatch/dispatch_time_t
typedef uint64_t dispatch_time_t;
// https://developer.apple.com/documentation/dispatch/dispatch_time_now
#define DISPATCH_TIME_NOW (0ull)

// Quality-of-service classes (sys/qos.h). macOS 10.10.
enum qos_class_t : unsigned int {
  // https://developer.apple.com/documentation/dispatch/dispatchqos/qosclass/userinitiated
  QOS_CLASS_USER_INITIATED ORVIK_SDK_MACOS(10.10) = 0x19,
};

extern "C" {

// The global concurrent queue of a quality-of-service class; flags must be 0.
// macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_get_global_queue
dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) ORVIK_SDK_MACOS(10.6);

// Submits block to queue and returns at once. macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_async
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) ORVIK_SDK_MACOS(10.6);

// A new counting semaphore, owned by the caller. macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_semaphore_create
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value) __attribute__((ns_returns_retained))
    ORVIK_SDK_MACOS(10.6);

// Increments the semaphore, waking a waiter. macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_semaphore_signal
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema) ORVIK_SDK_MACOS(10.6);

// Decrements the semaphore, waiting until timeout: zero on success, non-zero
// when the timeout occurred. macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_semaphore_wait
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) ORVIK_SDK_MACOS(10.6);

// The time delta nanoseconds after when. macOS 10.6.
// https://developer.apple.com/documentation/dispatch/dispatch_time
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) ORVIK_SDK_MACOS(10.6);

}

ORVIK_SDK_ASSUME_NONNULL_END
