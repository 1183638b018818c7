// The asynchronous morphism queue: state table, answers, worker threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sheaf/async_queue.hpp"

#include "../runtime/threading_test_support.hpp"

using kelvo::sheaf::morphism::AsyncMorphismQueue;

namespace {

// Threads of this process, from the kernel's own list.
int taskCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// The kernel may list a joined thread for a moment after join returns:
// wait (bounded) for the count to settle at `want`.
int settledTaskCount(int want) {
    int n = taskCount();
    for (int i = 0; i < 200 && n != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = taskCount();
    }
    return n;
}

std::future<std::vector<float>> submit(AsyncMorphismQueue& q, int from, int to, std::vector<float> input) {
    std::promise<std::vector<float>> p;
    auto f = p.get_future();
    q.submit(from, to, input, std::move(p));
    return f;
}

template <typename E>
std::string errorOf(std::future<std::vector<float>>& f) {
    try {
        f.get();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "<value>";
}

}  // namespace

// A start whose thread creation fails part way: the error reaches the
// caller, the workers already started stay recorded and serve tasks, and
// stop joins every one of them.  The failure is made in a child process with
// 256 MB thread stacks under an address-space limit that leaves room for
// about two of them.
TEST(SheafQueue, StartFailingPartwayKeepsStartedWorkers) {
#ifdef KELVO_UNDER_SANITIZER
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlim_t room = threading_test::limit_leaving_room_for_two_big_stacks().rlim_cur;
        rlimit original{};
        if (getrlimit(RLIMIT_AS, &original) != 0) _exit(11);
        rlimit limited = original;
        limited.rlim_cur = room;
        const int base = taskCount();  // 1: only this thread exists in the child
        AsyncMorphismQueue q;
        if (setrlimit(RLIMIT_AS, &limited) != 0) _exit(11);
        bool failed = false;
        try {
            q.start(16);
        } catch (const std::system_error&) {
            failed = true;
        } catch (...) {
            _exit(12);
        }
        if (setrlimit(RLIMIT_AS, &original) != 0) _exit(11);
        if (!failed) _exit(13);  // every thread started: the limit did not bite
        const std::size_t started = q.workerCount();
        if (started < 1 || started >= 16) _exit(14);
        if (settledTaskCount(base + static_cast<int>(started)) != base + static_cast<int>(started)) _exit(15);
        auto f = submit(q, 4, 4, {2.5f});  // served by a worker that did start
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) _exit(16);
        if (f.get() != std::vector<float>{2.5f}) _exit(17);
        q.stop();
        if (q.workerCount() != 0) _exit(18);
        if (settledTaskCount(base) != base) _exit(19);  // every started thread was joined
        _exit(0);
    }
    EXPECT_EQ(threading_test::wait_for_child(pid, std::chrono::seconds(30)), 0);
#endif
}

TEST(SheafQueue, IdentityBeforeStartAndNonIdentityError) {
    AsyncMorphismQueue q;
    auto f = submit(q, 3, 3, {1.0f, 2.0f});
    q.start(2);
    EXPECT_EQ(f.get(), (std::vector<float>{1.0f, 2.0f}));
    auto g = submit(q, 3, 4, {1.0f});
    EXPECT_EQ(errorOf<std::invalid_argument>(g),
              "AsyncMorphismQueue requires an explicit morphism for non-identity maps");
}

TEST(SheafQueue, StopWithoutWorkersAnswersPendingTasks) {
    AsyncMorphismQueue q;
    auto f = submit(q, 1, 1, {5.0f});
    q.stop();
    EXPECT_EQ(errorOf<std::runtime_error>(f), "AsyncMorphismQueue stopped before workers started");
    auto g = submit(q, 1, 1, {5.0f});  // never blocks, answered at once
    ASSERT_EQ(g.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(errorOf<std::runtime_error>(g), "AsyncMorphismQueue is stopped");
    q.stop();  // a second stop has nothing to do
}

TEST(SheafQueue, StopDrainsInSubmissionOrder) {
    AsyncMorphismQueue q;
    std::vector<std::future<std::vector<float>>> fs;
    for (int i = 0; i < 10; ++i) fs.push_back(submit(q, 0, 0, {static_cast<float>(i)}));
    q.start(1);
    q.stop();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(fs[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(fs[i].get(), std::vector<float>{static_cast<float>(i)});
    }
}

TEST(SheafQueue, DestructorCompletesPendingTasks) {
    std::vector<std::future<std::vector<float>>> fs;
    {
        AsyncMorphismQueue q;
        q.start(1);
        for (int i = 0; i < 200; ++i) fs.push_back(submit(q, 2, 2, {static_cast<float>(i)}));
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(fs[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(fs[i].get()[0], static_cast<float>(i));
    }
}

TEST(SheafQueue, WorkerCountsFromTheKernel) {
    const int base = taskCount();
    ASSERT_GT(base, 0);
    AsyncMorphismQueue q;
    EXPECT_THROW(q.start(-1), std::invalid_argument);
    EXPECT_THROW(q.start(1025), std::invalid_argument);
    q.start(0);
    EXPECT_EQ(settledTaskCount(base), base);
    q.start(2);
    EXPECT_EQ(settledTaskCount(base + 2), base + 2);
    q.start(4);  // already running: nothing
    EXPECT_EQ(settledTaskCount(base + 2), base + 2);
    EXPECT_EQ(q.workerCount(), 2u);
    q.stop();
    EXPECT_EQ(settledTaskCount(base), base);
    q.start(1);  // after stop: one new worker, no task can reach it
    EXPECT_EQ(settledTaskCount(base + 1), base + 1);
    q.stop();
    EXPECT_EQ(settledTaskCount(base), base);
    try {
        q.start(-1);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "num_workers must be non-negative");
    }
}

// Submitters, a starter and a stopper race on one queue; every promise is
// answered exactly once and nothing races (run under ThreadSanitizer).
TEST(SheafQueueConcurrency, SubmitStartStopDestroy) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::future<std::vector<float>>> futures[4];
        {
            AsyncMorphismQueue q;
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    for (int i = 0; i < 50; ++i) {
                        const int to = (i % 5 == 0) ? t + 1 : t;
                        futures[t].push_back(submit(q, t, to, {static_cast<float>(i)}));
                    }
                });
            }
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                q.start(3);
                q.start(2);
            });
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                std::this_thread::yield();
                if (round % 2 == 0) q.stop();
            });
            go.store(true);
            for (auto& th : threads) th.join();
        }
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < 50; ++i) {
                auto& f = futures[t][i];
                ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
                try {
                    const auto v = f.get();
                    EXPECT_EQ(v, std::vector<float>{static_cast<float>(i)});
                    EXPECT_NE(i % 5, 0);
                } catch (const std::exception& e) {
                    const std::string m = e.what();
                    EXPECT_TRUE(m == "AsyncMorphismQueue is stopped" ||
                                m == "AsyncMorphismQueue stopped before workers started" ||
                                m == "AsyncMorphismQueue requires an explicit morphism for non-identity maps")
                        << m;
                }
            }
        }
    }
}
