// The status classification behind the exported *_status functions: every
// exception kind gives its status, nothing escapes, and a thread-cancellation
// unwind is passed on so the thread ends as asked.
#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "bindings/addons/status_call.hpp"

namespace {

using kelvo::bindings::addons::callWithStatus;

struct DerivedLength : std::length_error {
    DerivedLength() : std::length_error("derived") {}
};
struct DerivedAlloc : std::bad_alloc {};
struct NotStandard {};

template <typename E, typename... Args>
int status_of_throw(Args... args) {
    return callWithStatus([&] { throw E(args...); });
}

TEST(StatusCall, EachExceptionKindGivesItsStatus) {
    EXPECT_EQ(callWithStatus([] {}), 0);
    EXPECT_EQ(status_of_throw<std::invalid_argument>("x"), 1);
    EXPECT_EQ(status_of_throw<std::length_error>("x"), 1);
    EXPECT_EQ(status_of_throw<std::out_of_range>("x"), 1);
    EXPECT_EQ(status_of_throw<DerivedLength>(), 1);
    EXPECT_EQ(status_of_throw<std::bad_alloc>(), 2);
    EXPECT_EQ(status_of_throw<std::bad_array_new_length>(), 2);
    EXPECT_EQ(status_of_throw<DerivedAlloc>(), 2);
    EXPECT_EQ(status_of_throw<std::runtime_error>("x"), 3);
    EXPECT_EQ(status_of_throw<std::domain_error>("x"), 3);  // a logic error outside the three
    EXPECT_EQ(status_of_throw<std::system_error>(std::make_error_code(std::errc::io_error)), 3);
    EXPECT_EQ(status_of_throw<NotStandard>(), 4);
    EXPECT_EQ(callWithStatus([] { throw 42; }), 4);
}

/// What a thread that ended inside callWithStatus left behind.
struct ThreadEnd {
    bool cleanup_ran = false;  // its locals were destroyed by the unwind
    bool returned = false;     // callWithStatus returned (it must not)
    void* result = nullptr;    // the thread's exit value
};

/// Runs callWithStatus(call) on a new POSIX thread and joins it.
template <void (*Call)()>
ThreadEnd end_thread_inside_call() {
    ThreadEnd end;
    auto body = [](void* arg) -> void* {
        auto* e = static_cast<ThreadEnd*>(arg);
        struct Cleanup {
            ThreadEnd* e;
            ~Cleanup() { e->cleanup_ran = true; }
        } cleanup{e};
        callWithStatus(Call);
        e->returned = true;
        return nullptr;
    };
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, nullptr, body, &end), 0);
    EXPECT_EQ(pthread_join(thread, &end.result), 0);
    return end;
}

void exit_thread() { pthread_exit(nullptr); }

void cancel_thread() {
    pthread_cancel(pthread_self());
    pthread_testcancel();
}

TEST(StatusCall, ThreadExitAndCancellationUnwindsArePassedOn) {
    // Swallowing the forced unwind would make the runtime abort the process.
    const ThreadEnd exited = end_thread_inside_call<exit_thread>();
    EXPECT_TRUE(exited.cleanup_ran);
    EXPECT_FALSE(exited.returned);
    const ThreadEnd cancelled = end_thread_inside_call<cancel_thread>();
    EXPECT_TRUE(cancelled.cleanup_ran);
    EXPECT_FALSE(cancelled.returned);
    EXPECT_EQ(cancelled.result, PTHREAD_CANCELED);
}

}  // namespace
