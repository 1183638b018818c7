// The status classification behind the exported *_status functions: every
// exception kind gives its status, nothing escapes, and a thread-cancellation
// unwind is passed on so the thread ends as asked.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

#include "bindings/addons/status_call.hpp"

namespace {

using kelvo::bindings::addons::callWithStatus;

// A type derived from std::length_error still gets status 1, so callWithStatus must sort
// exceptions by base class, not by exact type.
struct DerivedLength : std::length_error {
    DerivedLength() : std::length_error("derived") {}
};
struct DerivedAlloc : std::bad_alloc {};
// Not derived from std::exception, so it falls to status 4, the same as the thrown int.
struct NotStandard {};

// Builds E inside the lambda, so the throw happens within callWithStatus.
template <typename E, typename... Args>
int status_of_throw(Args... args) {
    return callWithStatus([&] { throw E(args...); });
}

// The statuses: 0 when nothing throws, 1 for invalid_argument, length_error and out_of_range, 2
// for the bad_alloc family, 3 for any other std::exception, and 4 for anything else.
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

// Written by the created thread and read only after pthread_join, so the test needs no other
// synchronisation.
struct CancelProbe {
    bool cleanup_ran = false;
    bool returned = false;
};

// The Cleanup destructor runs only if the unwind passes through this frame, and `returned` stays
// false only if callWithStatus never returns.
void* exit_inside_call(void* arg) {
    auto* probe = static_cast<CancelProbe*>(arg);
    struct Cleanup {
        CancelProbe* p;
        ~Cleanup() { p->cleanup_ran = true; }
    } cleanup{probe};
    callWithStatus([] { pthread_exit(nullptr); });
    probe->returned = true;
    return nullptr;
}

TEST(StatusCall, ThreadExitUnwindIsPassedOn) {
    // Swallowing the forced unwind would make the runtime abort the process.
    CancelProbe probe;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, exit_inside_call, &probe), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(probe.cleanup_ran);
    EXPECT_FALSE(probe.returned);
}

void* cancelled_inside_call(void* arg) {
    auto* probe = static_cast<CancelProbe*>(arg);
    struct Cleanup {
        CancelProbe* p;
        ~Cleanup() { p->cleanup_ran = true; }
    } cleanup{probe};
    callWithStatus([] {
        // Cancellation is deferred by default, so it takes effect at pthread_testcancel, inside
        // the call.
        pthread_cancel(pthread_self());
        pthread_testcancel();
    });
    probe->returned = true;
    return nullptr;
}

TEST(StatusCall, CancelledThreadEndsThroughTheCall) {
    CancelProbe probe;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, cancelled_inside_call, &probe), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    // PTHREAD_CANCELED shows the thread ended by cancellation, not by returning.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(probe.cleanup_ran);
    EXPECT_FALSE(probe.returned);
}

}  // namespace
